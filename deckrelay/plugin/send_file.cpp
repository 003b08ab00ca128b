// Bridge::send_file and the upload thread it starts.
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "document/upload.h"
#include "plugin/bridge.h"
#include "plugin/http.h"

namespace deckrelay {

namespace {

// Everything the upload thread needs, copied, so that a change of host choice or a later
// request on the publishing thread cannot reach into an upload under way.
struct UploadJob {
  Bridge* bridge;
  std::string path;
  sockaddr_in addr;
  std::string host;
  std::int64_t size;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Upload thread: one upload, then it ends. Nothing leaves it; whatever happens, the file is
// closed and `uploading` is cleared so that the next request can start an upload.
void run_upload(std::unique_ptr<UploadJob> job) noexcept {
  Bridge& bridge = *job->bridge;
  try {
    std::unique_ptr<std::FILE, FileCloser> file(open_track(job->path));
    if (file) {
      // The status does not matter: the application asks again if it still wants the file.
      const std::string target = upload_target(job->path);
      http({.addr = job->addr,
            .host = job->host,
            .method = "POST",
            .path = target,
            .content_type = "application/octet-stream",
            .file = file.get(),
            .file_length = job->size},
           bridge.upload_sock, bridge.running);
    }
  } catch (...) {
  }
  job.reset();
  bridge.uploading.exchange(false);
}

}  // namespace

void Bridge::send_file(const std::string& path) {
  if (uploading.load()) return;
  const std::int64_t size = upload_size(path);
  if (size == 0) return;
  // Since `uploading` is clear, a thread still here has finished its upload and is only ending.
  if (uploader.joinable()) uploader.join();

  // The job is made before `uploading` is set, so that running out of memory here cannot
  // leave the flag set with no thread to clear it.
  auto job = std::make_unique<UploadJob>(UploadJob{this, path, loop.addr, loop.host_text(), size});
  uploading.exchange(true);
  try {
    uploader = std::thread(run_upload, std::move(job));
  } catch (const std::system_error& e) {
    uploading.exchange(false);
    throw std::system_error(e.code(), "thread constructor failed");
  } catch (...) {
    uploading.exchange(false);
    throw;
  }
}

}  // namespace deckrelay
