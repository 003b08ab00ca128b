// How long the host waits in Release, whatever the plug-in is doing at the time: the built
// plug-in loaded as the host loads it, Release landing at a different point each try.
//
//   deckrelay_release_bench TRIES            every state but the silent resolver
//   deckrelay_release_bench resolver TRIES   the silent resolver; only inside a network and
//                                            mount namespace of its own (run.sh makes one)
//
// Prints one "<state> <p50 ms> <max ms> <tries>" line per state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_run.h"
#include "raw_server.h"
#include "test_server.h"
#include "upload_plugin.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using marquell::test::HeldQuery;
using marquell::test::LoadedPlugin;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void report(const char* state, std::vector<double> took) {
  if (took.empty()) {
    std::printf("%s - - 0\n", state);
    return;
  }
  std::sort(took.begin(), took.end());
  std::printf("%s %.3f %.3f %zu\n", state, took[took.size() / 2], took.back(), took.size());
  std::fflush(stdout);
}

// Release lands at a different point of the loop's 50 ms cadence each try.
void stagger(int i) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5 + (i * 7) % 50));
}

void fail(const char* what) {
  std::fprintf(stderr, "deckrelay_release_bench: %s\n", what);
  std::exit(1);
}

// A post waiting for an answer that the server holds back.
std::vector<double> blocked_receive(int tries) {
  std::vector<double> out;
  for (int i = 0; i < tries; ++i) {
    apptest::TestServer server;
    LoadedPlugin plugin(server.port(), {}, false);
    if (!server.wait_for_posts(1, 5s)) fail("no post");
    server.hold_posts(true);
    if (!server.wait_for_held_post(5s)) fail("no held post");
    stagger(i);
    out.push_back(ms(plugin.release()));
    server.hold_posts(false);
  }
  return out;
}

// Every reply trickles in a byte at a time, 20 ms apart.
std::vector<double> slow_reply(int tries) {
  std::vector<double> out;
  for (int i = 0; i < tries; ++i) {
    marquell::test::RawServer server([](int fd, marquell::test::RawServer& s) {
      marquell::test::read_request(fd);
      const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}";
      for (char c : reply) {
        if (s.stopping() || !marquell::test::writeAll(fd, std::string(1, c))) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    LoadedPlugin plugin(server.port(), {}, false);
    while (server.accepted() < 2) std::this_thread::sleep_for(1ms);
    stagger(i);
    out.push_back(ms(plugin.release()));
  }
  return out;
}

// An upload to a slow reader, well into its body.
std::vector<double> upload(int tries) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("release-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string big = (dir / "big.bin").string();
  const int fd = ::open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0 || ::ftruncate(fd, 400ll << 20) != 0) fail("cannot make the track file");
  ::close(fd);
  std::vector<double> out;
  for (int i = 0; i < tries; ++i) {
    apptest::TestServer server;
    server.set_upload_piece_delay(2ms);
    auto plugin = marquell::test::load_plugin(server.port(), big);
    if (!server.wait_for_posts(1, 5s)) fail("no post");
    server.set_post_reply(200, marquell::test::want(big));
    if (!server.wait_for_uploads_started(1, 5s)) fail("no upload");
    stagger(i);
    out.push_back(ms(plugin->release()));
  }
  std::filesystem::remove_all(dir);
  return out;
}

// Release lands while the pass builds its document (the host is held in a deck query), so the
// post that follows would publish its socket after Release had looked for it. Measured from
// the moment the host lets the pass go on.
std::vector<double> late_published(int tries) {
  std::vector<double> out;
  for (int i = 0; i < tries; ++i) {
    apptest::TestServer server;
    LoadedPlugin plugin(server.port(), {{"deck 1 loaded", deckhost::Answer::of(1)}}, false);
    HeldQuery gate(plugin.host(), "deck 4 loaded", /*armed=*/false);
    if (!server.wait_for_posts(1, 5s)) fail("no post");
    stagger(i);
    gate.arm();
    if (!gate.wait_held(5s)) fail("the pass was not held");
    server.hold_posts(true);
    auto released = std::async(std::launch::async, [&] { return plugin.release(); });
    std::this_thread::sleep_for(20ms);  // Release has looked at both slots by now
    const auto let_go = Clock::now();
    gate.let_go();
    released.get();
    out.push_back(ms(Clock::now() - let_go));
    server.hold_posts(false);
  }
  return out;
}

// Every probe waits on a connection that never comes: the listener's queue is full.
std::vector<double> connection_wait(int tries) {
  marquell::test::RawServer full(marquell::test::RawServer::FullQueue{});
  std::vector<double> out;
  for (int i = 0; i < tries; ++i) {
    LoadedPlugin plugin(full.port(), {}, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + (i * 37) % 400));
    out.push_back(ms(plugin.release()));
  }
  return out;
}

// Inside the namespace: loopback up, a DNS server that never answers, a resolv.conf naming it.
std::vector<double> silent_resolver(int tries) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("no loopback interface");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("cannot bring loopback up");
  ::close(s);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = marquell::test::loopback(53);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("cannot bind port 53");
  char conf[] = "/tmp/release-bench-resolv-XXXXXX";
  const int cfd = ::mkstemp(conf);
  const std::string text = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  if (cfd < 0 || ::write(cfd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail("cannot write resolv.conf");
  }
  ::close(cfd);
  if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) fail("cannot mount");
  ::setenv("MARQUELL_MDNS_HOST", "marquell-silent.test", 1);

  marquell::test::RawServer server(
      [](int, marquell::test::RawServer&) {});  // every probe fails at once
  std::vector<double> out;
  for (int i = 0; i < tries; ++i) {
    LoadedPlugin plugin(server.port(), {}, false);
    // Each plug-in object asks afresh: its query shows that its lookup is under way.
    pollfd p{udp, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) fail("no DNS query");
    char buf[1500];
    ::recv(udp, buf, sizeof buf, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds((i * 37) % 400));
    out.push_back(ms(plugin.release()));
  }
  ::umount("/etc/resolv.conf");
  ::unlink(conf);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "resolver") {
    report("silent_resolver", silent_resolver(std::atoi(argv[2])));
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: deckrelay_release_bench TRIES | resolver TRIES\n");
    return 2;
  }
  const int tries = std::atoi(argv[1]);
  // A name that resolves here, should any run turn to it.
  ::setenv("MARQUELL_MDNS_HOST", "localhost", 1);
  report("blocked_receive", blocked_receive(tries));
  report("slow_reply", slow_reply(tries));
  report("upload", upload(tries));
  report("late_published", late_published(tries));
  report("connection_wait", connection_wait(tries));
  return 0;
}
