// The multicast-DNS name when nothing answers it: the system resolver would wait seconds for a
// DNS server that stays silent, and neither the loop's cadence nor Release may wait with it;
// and the resolver's own lookups, given up while the system still works on them, also under
// Valgrind's race detector. The silent server is a UDP socket of this test, named by a
// resolv.conf of the test's own in a network and mount namespace of its own, so no query leaves
// the machine; the test runs itself again inside that namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/resolve.h"
#include "plugin_run.h"
#include "process.h"
#include "raw_server.h"
#include "temp_dir.h"

namespace {

using namespace marquell::test;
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
  TempDir dir;

  // `options` is the resolv.conf line that says how long the system waits for an answer.
  void set_up(const char* options = "options timeout:5 attempts:2") {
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
        dir.write("resolv.conf", std::string("nameserver 127.0.0.1\n") + options + "\n");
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
  RawServer server([](int, RawServer&) {});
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

// The program `name` on PATH, or empty.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

// Runs this test program's disabled test `test` inside a network and mount namespace of its
// own, behind `wrapper` (a program and its arguments) when one is given. Empty, with the reason
// in `skip`, where no such namespace can be made.
std::optional<Outcome> run_inside_namespace(const std::string& test, std::string& skip,
                                            std::vector<std::string> wrapper = {},
                                            int timeout_seconds = 60) {
  const std::string unshare = find_program("unshare");
  if (unshare.empty()) {
    skip = "no unshare program to make a namespace with";
    return std::nullopt;
  }
  Spawn check;
  check.program = unshare;
  check.args = {"-n", "-m", "true"};
  check.timeoutSeconds = 10;
  if (runProgram(check).status != 0) {
    skip = "no network and mount namespace can be made here (unshare -n -m needs root)";
    return std::nullopt;
  }
  Spawn spawn;
  spawn.program = unshare;
  spawn.args = {"-n", "-m", "--propagation", "private"};
  spawn.args.insert(spawn.args.end(), wrapper.begin(), wrapper.end());
  spawn.args.insert(spawn.args.end(),
                    {std::filesystem::read_symlink("/proc/self/exe").string(),
                     "--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
  spawn.env = {{inside_marker, "1"}};
  spawn.timeoutSeconds = timeout_seconds;
  return runProgram(spawn);
}

double figure(const Outcome& run, const std::string& name) {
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
  std::string skip;
  const auto run = run_inside_namespace("SilentResolver.DISABLED_InsideItsOwnNamespace", skip);
  if (!run) GTEST_SKIP() << skip;
  ASSERT_EQ(run->status, 0) << run->out << run->err;
  for (const auto& line : run->lines()) {
    if (line.find("_ms ") != std::string::npos) std::printf("%s\n", line.c_str());
  }
  const double back = figure(*run, "back_at_loopback_ms");
  const double release = figure(*run, "release_ms");
  // The resolver would stay silent for 5 s per attempt; the loop gives the name up after its
  // 500 ms connect limit and goes back to loopback.
  EXPECT_GE(back, 0) << run->out;
  EXPECT_LT(back, 1500) << run->out;
  EXPECT_GE(release, 0) << run->out;
  EXPECT_LT(release, 100) << run->out;
}

// Run only inside the namespace, by the tests below: the resolver's own lookups, answered, waited
// for in vain, kept, and given up while the system still works on them, from several threads at
// once. Here the system gives a silent name up after 1 s.
TEST(Resolver, DISABLED_InsideItsOwnNamespace) {
  ASSERT_NE(std::getenv(inside_marker), nullptr) << "runs only inside its own namespace";
  SilentResolver dns;
  ASSERT_NO_FATAL_FAILURE(dns.set_up("options timeout:1 attempts:1"));
  std::atomic<bool> running{true};
  deckrelay::Resolver resolver;
  sockaddr_in addr{};

  // A name this machine knows itself is answered, with the port asked for.
  ASSERT_TRUE(resolver.resolve("localhost", 8080, addr, running, 5s));
  EXPECT_EQ(addr.sin_family, AF_INET);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(addr.sin_port), 8080);

  // A silent name is waited for no longer than asked; the next call for it waits on the same
  // lookup instead of asking again.
  EXPECT_FALSE(resolver.resolve(silent_name, 8080, addr, running, 50ms));
  ASSERT_TRUE(dns.query_arrives(5s)) << "no DNS query came";
  EXPECT_FALSE(resolver.resolve(silent_name, 8080, addr, running, 50ms));
  EXPECT_FALSE(dns.query_arrives(200ms)) << "the lookup under way was started again";
  // With `running` clear it is not waited for at all.
  running = false;
  const auto asked = Clock::now();
  EXPECT_FALSE(resolver.resolve(silent_name, 8080, addr, running, 5s));
  EXPECT_LT(Clock::now() - asked, 1s);
  running = true;
  // Another name gives the silent one up, under way.
  EXPECT_TRUE(resolver.resolve("localhost", 8081, addr, running, 5s));
  EXPECT_EQ(ntohs(addr.sin_port), 8081);

  // Resolvers on threads of their own give lookups up, by asking for another name or by going,
  // while others start theirs and free the given-up ones that have ended.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &running] {
      for (int round = 0; round < 3; ++round) {
        deckrelay::Resolver own;
        sockaddr_in found{};
        const std::string name =
            "t" + std::to_string(t) + "r" + std::to_string(round) + "." + silent_name;
        EXPECT_FALSE(own.resolve(name, 8080, found, running, 20ms));
        EXPECT_FALSE(own.resolve(name + ".again", 8080, found, running, 20ms));
        EXPECT_TRUE(own.resolve("localhost", 8080, found, running, 5s));
        EXPECT_FALSE(own.resolve(name, 8080, found, running, 20ms));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Once the system has given them up too, the next lookup frees them.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(deckrelay::Resolver().resolve("localhost", 8080, addr, running, 5s));
}

TEST(Resolver, GivesUpWhatTheSystemStillWorksOn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the thread sanitizer the plug-in resolves names with a blocking lookup: "
                  "the sanitizer cannot follow the C library's resolver threads";
#endif
  std::string skip;
  const auto run = run_inside_namespace("Resolver.DISABLED_InsideItsOwnNamespace", skip);
  if (!run) GTEST_SKIP() << skip;
  EXPECT_EQ(run->status, 0) << run->out << run->err;
}

// The lookup the plug-in ships on Linux, glibc's getaddrinfo_a, runs on threads that the C
// library starts unseen by the thread sanitizer, which crashes on them; so the thread sanitizer
// build resolves with a blocking lookup, and this runs the shipped one, in the resolver and in
// the loaded plug-in, under Valgrind's Helgrind instead. What happens inside the C library
// alone, under locks of its own that Helgrind cannot see taken, is left out by Valgrind's own
// suppressions and by glibc_lookup.supp beside this file; a race of ours with the library (a
// lookup freed or read while the library still holds it, say) is not. A sanitizer's build
// cannot run under Valgrind.
TEST(Resolver, NoRacesUnderHelgrind) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's build cannot run under Valgrind";
#endif
  const std::string valgrind = find_program("valgrind");
  if (valgrind.empty()) GTEST_SKIP() << "no valgrind";
  std::string skip;
  const auto run = run_inside_namespace(
      "Resolver.DISABLED_InsideItsOwnNamespace:SilentResolver.DISABLED_InsideItsOwnNamespace", skip,
      {valgrind, "--tool=helgrind", "--free-is-write=yes", "--num-callers=40",
       std::string("--suppressions=") + GLIBC_LOOKUP_SUPPRESSIONS, "--error-exitcode=99",
       "--quiet"},
      300);
  if (!run) GTEST_SKIP() << skip;
  EXPECT_EQ(run->status, 0) << run->out << run->err;
}

}  // namespace
