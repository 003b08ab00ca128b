// Creates, loads and releases the built plug-in CYCLES times in this one process, against a
// server on a fixed loopback port that comes and goes, some cycles with an upload under way at
// Release. Prints the longest Release and the process's descriptors, threads and resident
// memory before and after; exits 1 when a Release hangs or something is left behind. Built
// with AddressSanitizer, LeakSanitizer reports any leak at exit.
//   plugin_cycles [CYCLES] [SEED] [--leaks-only]
// --leaks-only leaves resident memory out of the verdict: a sanitizer's allocator keeps what it
// once had, so flat memory is judged on an ordinary build.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "test_server.h"
#include "upload_plugin.h"

namespace {

using namespace std::chrono_literals;

std::size_t countEntries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

struct Resources {
  std::size_t fds = 0, threads = 0;
  long rssKiB = 0;
};

Resources now() {
  Resources r;
  r.fds = countEntries("/proc/self/fd") - 1;  // less the one opendir holds
  r.threads = countEntries("/proc/self/task");
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  r.rssKiB = resident * (::sysconf(_SC_PAGESIZE) / 1024);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::mt19937 rng(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1);
  // The fallback host must resolve on this machine, never through a DNS server.
  ::setenv("MARQUELL_MDNS_HOST", "localhost", 1);

  marquell::test::TempDir dir;
  const std::string track = dir.sparse("track.bin", 256 << 20);
  int port = 0;
  {
    apptest::TestServer probe;  // a free port for the whole run
    port = probe.port();
  }

  Resources before;
  std::chrono::nanoseconds longest{0};
  std::unique_ptr<apptest::TestServer> server;
  int uploads = 0, serverless = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (cycle == 10) before = now();  // after the first cycles have warmed every cache
    // The server comes and goes every few cycles; while it is up, a third of the cycles are
    // asked for the track, so that Release meets an upload under way.
    if (cycle % 7 == 0) {
      const bool up = !server && std::uniform_int_distribution<int>(0, 3)(rng) != 0;
      server.reset();
      for (int attempt = 0; up && !server && attempt < 50; ++attempt) {
        try {
          server = std::make_unique<apptest::TestServer>(port);
        } catch (const std::exception&) {
          std::this_thread::sleep_for(10ms);  // the port is still being let go
        }
      }
      if (up && !server) {
        std::fprintf(stderr, "plugin_cycles: cannot serve on port %d again\n", port);
        return 1;
      }
      if (server) server->set_upload_piece_delay(1ms);
    }
    if (server) {
      const bool upload = std::uniform_int_distribution<int>(0, 2)(rng) == 0;
      server->set_post_reply(200, upload ? marquell::test::want(track) : "{}");
      uploads += upload;
    } else {
      ++serverless;
    }
    auto plugin = marquell::test::load_plugin(port, track);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
    const auto took = plugin->release();
    longest = std::max(longest, took);
    if (took > 2s) {
      std::fprintf(stderr, "plugin_cycles: Release took %lld ms in cycle %d\n",
                   static_cast<long long>(took / 1ms), cycle);
      return 1;
    }
    plugin.reset();
  }
  server.reset();
  std::this_thread::sleep_for(100ms);  // joined threads leave the task list
  const Resources after = now();
  std::printf(
      "cycles %d (asked for uploads %d, no server %d)  longest Release %.1f ms  "
      "descriptors %zu -> %zu  threads %zu -> %zu  RSS %ld -> %ld KiB\n",
      cycles, uploads, serverless, std::chrono::duration<double, std::milli>(longest).count(),
      before.fds, after.fds, before.threads, after.threads, before.rssKiB, after.rssKiB);
  const bool leaksOnly = argc > 3 && std::string(argv[3]) == "--leaks-only";
  const bool flat = after.fds <= before.fds && after.threads <= before.threads &&
                    (leaksOnly || after.rssKiB < before.rssKiB + 16 * 1024);
  return flat ? 0 : 1;
}
