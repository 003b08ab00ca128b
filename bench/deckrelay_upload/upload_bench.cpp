// Timings of the track upload for the side-by-side script next to this file.
//
//   upload_bench upload PORT FILE   one upload of FILE to 127.0.0.1:PORT through send_file,
//                                   prints the seconds it took
//   upload_bench port               a free loopback TCP port
//   upload_bench encode PATH        the upload target for PATH
//   upload_bench release TRIES      Release latency of the loaded plug-in while an upload to a
//                                   slow reader runs, and while a post waits for its answer;
//                                   prints "<case> <p50 ms> <max ms>" per case
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deck_host.h"
#include "document/upload.h"
#include "nginx_server.h"
#include "plugin/bridge.h"
#include "test_server.h"
#include "upload_plugin.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int upload(int port, const std::string& file) {
  deckrelay::Bridge bridge;
  bridge.loop.addr.sin_family = AF_INET;
  bridge.loop.addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bridge.loop.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bridge.running = true;
  const auto start = Clock::now();
  bridge.send_file(file);
  if (!bridge.uploading.load()) {
    std::fprintf(stderr, "upload_bench: %s was not taken for upload\n", file.c_str());
    return 1;
  }
  while (bridge.uploading.load()) std::this_thread::sleep_for(50us);
  std::printf("%.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s %.3f %.3f\n", name, ms[ms.size() / 2], ms.back());
}

int release(int tries) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("upload-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string big = (dir / "big.bin").string();
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || ::ftruncate(fd, 400ll << 20) != 0) return 1;
    ::close(fd);
  }
  std::vector<double> during_upload, during_stall;
  for (int i = 0; i < tries; ++i) {
    for (const bool stall : {false, true}) {
      apptest::TestServer server;
      server.set_upload_piece_delay(2ms);
      auto host = marquell::test::load_plugin(server.port(), big);
      if (!server.wait_for_posts(1, 5s)) return 1;
      if (stall) {
        server.hold_posts(true);
        if (!server.wait_for_held_post(5s)) return 1;
      } else {
        server.set_post_reply(200, "{\"want\":\"" + big + "\"}");
        if (!server.wait_for_uploads_started(1, 5s)) return 1;
      }
      // Release lands at a different point of the publishing loop's 50 ms cadence each try.
      std::this_thread::sleep_for(20ms + std::chrono::milliseconds((i * 7) % 50));
      const double ms = std::chrono::duration<double, std::milli>(host->release()).count();
      (stall ? during_stall : during_upload).push_back(ms);
    }
  }
  std::filesystem::remove_all(dir);
  report("release_during_upload", during_upload);
  report("release_during_stalled_exchange", during_stall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "upload" && argc == 4) return upload(std::atoi(argv[2]), argv[3]);
  if (mode == "encode" && argc == 3) {
    std::printf("/traktor/file?path=%s\n", deckrelay::percent_encode(argv[2]).c_str());
    return 0;
  }
  if (mode == "port" && argc == 2) {
    std::printf("%d\n", marquell::test::free_port());
    return 0;
  }
  if (mode == "release" && argc == 3) return release(std::atoi(argv[2]));
  std::fprintf(stderr,
               "usage: upload_bench upload PORT FILE | port | encode PATH | release TRIES\n");
  return 2;
}
