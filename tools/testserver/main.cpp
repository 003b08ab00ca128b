// testserver: the application's side on a free loopback port, for trying the plug-in by hand
// and for the benchmarks. Prints "port N" first, then one line per request it records.
//   testserver [--probe-status S] [--post-status S] [--post-body TEXT] [--quiet]
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "test_server.h"

namespace {
// A type a signal handler may write; volatile makes the loop in main read it afresh on each pass.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) {
  stop_requested = 1;
}
}  // namespace

int main(int argc, char** argv) {
  int probe_status = 200;
  int post_status = 200;
  std::string post_body = "{}";
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag that needs a value but comes last matches no branch and ends in the usage text.
    bool has_value = i + 1 < argc;
    if (a == "--probe-status" && has_value) {
      probe_status = std::atoi(argv[++i]);
    } else if (a == "--post-status" && has_value) {
      post_status = std::atoi(argv[++i]);
    } else if (a == "--post-body" && has_value) {
      post_body = argv[++i];
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      std::fprintf(stderr,
                   "usage: testserver [--probe-status S] [--post-status S] [--post-body TEXT] "
                   "[--quiet]\n");
      return 2;
    }
  }
  // Installed before the server starts, so a signal during startup is kept: the loop below is then
  // skipped and the summary still printed.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  apptest::TestServer server;
  server.set_probe_status(probe_status);
  server.set_post_reply(post_status, post_body);
  std::printf("port %d\n", server.port());
  // Output to a pipe is buffered, and a script waiting for the port would otherwise not see it
  // yet.
  std::fflush(stdout);

  // How many entries of each list have been printed. They serve as indexes into fresh copies,
  // which works as long as the server's lists only grow: a clear() would upset them.
  std::size_t probes = 0, posts = 0, uploads = 0;
  while (!stop_requested) {
    // A stop is noticed when this sleep is over, so after about 100 ms at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Skips the copying of the lists as well as the printing, so a quiet run does no work here for
    // each request.
    if (quiet) continue;
    auto pr = server.probes();
    for (; probes < pr.size(); ++probes) std::printf("probe host=%s\n", pr[probes].host.c_str());
    auto po = server.posts();
    for (; posts < po.size(); ++posts) std::printf("post %s\n", po[posts].body.c_str());
    auto up = server.uploads();
    for (; uploads < up.size(); ++uploads) {
      std::printf("upload path=%s size=%llu fnv1a=%016llx complete=%d\n", up[uploads].path.c_str(),
                  static_cast<unsigned long long>(up[uploads].size),
                  static_cast<unsigned long long>(up[uploads].fnv1a), up[uploads].complete);
    }
    std::fflush(stdout);
  }
  // Counted from the server rather than from the indexes above, which stay 0 with --quiet and miss
  // whatever came after the last pass.
  auto po = server.posts();
  std::printf("stopped: %zu probes, %zu posts, %zu uploads\n", server.probes().size(), po.size(),
              server.uploads().size());
  server.stop();
  return 0;
}
