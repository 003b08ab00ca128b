#include "document/upload.h"

#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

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

// Only ASCII counts: the host may run under any locale, and the application decodes bytes.
bool stays_unencoded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Upload thread: one upload, then it ends. Nothing leaves it; whatever happens, the file is
// closed and `uploading` is cleared so that the next request can start an upload.
void run_upload(std::unique_ptr<UploadJob> job) noexcept {
  Bridge& bridge = *job->bridge;
  try {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(job->path.c_str(), "rb"));
    if (file) {
      const std::string target = "/traktor/file?path=" + percent_encode(job->path);
      // The status does not matter: the application asks again if it still wants the file.
      http(job->addr, job->host, "POST", target, "application/octet-stream", std::string(),
           file.get(), job->size, nullptr, bridge.upload_sock, bridge.running);
    }
  } catch (...) {
  }
  job.reset();
  bridge.uploading.exchange(false);
}

}  // namespace

std::string percent_encode(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() * 3);
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (stays_unencoded(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

void Bridge::send_file(const std::string& path) {
  if (uploading.load()) return;
  // A NUL inside the text would make the file opened differently from the one named in the
  // request; such a path names no file.
  if (path.find('\0') != std::string::npos) return;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 ||
      status.st_size > max_upload_bytes) {
    return;
  }
  // Since `uploading` is clear, a thread still here has finished its upload and is only ending.
  if (uploader.joinable()) uploader.join();

  // The job is made before `uploading` is set, so that running out of memory here cannot
  // leave the flag set with no thread to clear it.
  auto job = std::make_unique<UploadJob>(
      UploadJob{this, path, addr, host_text(), static_cast<std::int64_t>(status.st_size)});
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
