// The multicast-DNS name when nothing answers it: the system resolver would wait seconds for a
// DNS server that stays silent, and neither the loop's cadence nor Release may wait with it.
// The silent server is a UDP socket of this test, named by a resolv.conf of the test's own in
// a network and mount namespace of its own, so no query leaves the machine; the test runs
// itself again inside that namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugin_run.h"
#include "process.h"
#include "raw_server.h"
#include "temp_dir.h"

namespace {

using namespace deckrelay_test;
using Clock = std::chrono::steady_clock;

constexpr const char* inside_marker = "DECKRELAY_TEST_IN_NAMESPACE";
constexpr const char* silent_name = "marquell-silent.test";

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Inside the namespace: its loopback interface up, a DNS "server" that takes queries and never
// answers, and a resolv.conf naming it in place of the machine's.
struct SilentResolver {
  int udp = -1;
  marquell::test::TempDir dir;

  void set_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    ::close(s);

    udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);

    const auto conf =
        dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  }
  ~SilentResolver() {
    if (udp >= 0) ::close(udp);
    ::umount("/etc/resolv.conf");
  }

  // Waits for the next query and drops it.
  bool query_arrives(std::chrono::milliseconds limit) {
    pollfd p{udp, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char buf[1500];
    return ::recv(udp, buf, sizeof buf, 0) > 0;
  }
};

// Run only inside the namespace, by the test below. Prints what it measured, one "name value"
// line each.
TEST(SilentResolver, DISABLED_InsideItsOwnNamespace) {
  ASSERT_NE(std::getenv(inside_marker), nullptr) << "runs only inside its own namespace";
  SilentResolver resolver;
  ASSERT_NO_FATAL_FAILURE(resolver.set_up());
  // Every probe is answered by a closed connection, a failure, so that the loop turns to the
  // multicast-DNS name after ten of them; the accepts show when it is back at loopback.
  rawtest::RawServer server([](int, rawtest::RawServer&) {});
  ScopedEnv mdns("MARQUELL_MDNS_HOST", silent_name);

  {
    LoadedPlugin plugin(server.port());
    ASSERT_TRUE(resolver.query_arrives(std::chrono::seconds(5))) << "no DNS query came";
    const auto asked = Clock::now();
    const int before = server.accepted();
    while (server.accepted() == before && Clock::now() - asked < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("back_at_loopback_ms %.1f\n", ms(Clock::now() - asked));
    plugin.release();
  }
  {
    LoadedPlugin plugin(server.port());
    ASSERT_TRUE(resolver.query_arrives(std::chrono::seconds(5))) << "no DNS query came";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::printf("release_ms %.1f\n", ms(plugin.release()));
  }
  std::fflush(stdout);
}

// The unshare program on PATH, or empty.
std::string find_unshare() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(at, end - at)) / "unshare";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

double figure(const marquell::test::Outcome& run, const std::string& name) {
  for (const auto& line : run.lines()) {
    if (line.rfind(name + " ", 0) == 0) return std::atof(line.c_str() + name.size() + 1);
  }
  return -1;
}

TEST(SilentResolver, NeitherTheCadenceNorReleaseWaitsForIt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the thread sanitizer the plug-in resolves names with a blocking lookup: "
                  "the sanitizer cannot follow the C library's resolver threads";
#endif
  const std::string unshare = find_unshare();
  if (unshare.empty()) GTEST_SKIP() << "no unshare program to make a namespace with";
  marquell::test::Spawn check;
  check.program = unshare;
  check.args = {"-n", "-m", "true"};
  check.timeoutSeconds = 10;
  if (marquell::test::runProgram(check).status != 0) {
    GTEST_SKIP() << "no network and mount namespace can be made here (unshare -n -m needs root)";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  marquell::test::Spawn spawn;
  spawn.program = unshare;
  spawn.args = {"-n",
                "-m",
                "--propagation",
                "private",
                self,
                "--gtest_also_run_disabled_tests",
                "--gtest_filter=SilentResolver.DISABLED_InsideItsOwnNamespace"};
  spawn.env = {{inside_marker, "1"}};
  spawn.timeoutSeconds = 60;
  const auto run = marquell::test::runProgram(spawn);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const auto& line : run.lines()) {
    if (line.find("_ms ") != std::string::npos) std::printf("%s\n", line.c_str());
  }
  const double back = figure(run, "back_at_loopback_ms");
  const double release = figure(run, "release_ms");
  // The resolver would stay silent for 5 s per attempt; the loop gives the name up after its
  // 500 ms connect limit and goes back to loopback.
  EXPECT_GE(back, 0) << run.out;
  EXPECT_LT(back, 1500) << run.out;
  EXPECT_GE(release, 0) << run.out;
  EXPECT_LT(release, 100) << run.out;
}

}  // namespace
