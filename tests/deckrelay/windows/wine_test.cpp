// The Windows build run for real under Wine: deckhost.exe loads deckrelay.dll as the host does,
// and the plug-in posts to the application's test server on this machine's loopback, which
// this program serves and checks. The Windows programs are started as a user would start them
// (wine64 PROGRAM) and stopped with Ctrl+C, which Wine makes of a SIGINT.
//
// The whole run happens inside a network and mount namespace of its own when one can be made:
// its own loopback, a DNS "server" there that takes queries and never answers (named by a
// resolv.conf of its own), and its own folder for the Wine server, so that no query leaves the
// machine and no Wine server outside is shared. Without one (not root), the test of a silent
// name lookup is skipped and names are ones this machine resolves itself.
//
// The paths come from the environment the Windows build's tests set: WINE64, WINESERVER,
// WINEPREFIX (made on first use), DECKHOST_EXE, DECKRELAY_DLL, ABI_CHECK_EXE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "raw_server.h"
#include "temp_dir.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using marquell::test::Child;
using marquell::test::Outcome;
using marquell::test::Spawn;
using marquell::test::TempDir;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr const char* inside_marker = "DECKRELAY_WINE_IN_NAMESPACE";
constexpr const char* silent_name = "marquell-silent.test";

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set (the Windows build's tests set it)");
  }
  return value;
}

// How a Windows program under Wine names a file of this machine: drive Z: is its root.
std::string windows_path(const std::string& unix_path) {
  std::string out = "Z:";
  for (const char c : unix_path) out += c == '/' ? '\\' : c;
  return out;
}

// The environment of every Wine program of the run, set in this process's own environment
// once: Unix file names are read as UTF-8 only under a UTF-8 locale; no display is used.
void set_wine_env() {
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

Env wine_env(Env extra = {}) {
  // Looked at once, so that a run without them fails at its start.
  setting("WINEPREFIX");
  setting("WINESERVER");
  return extra;
}

Outcome run_wine(std::vector<std::string> args, int timeout_seconds, Env extra = {}) {
  Spawn spawn;
  spawn.program = setting("WINE64");
  spawn.args = std::move(args);
  spawn.env = wine_env(std::move(extra));
  spawn.timeoutSeconds = timeout_seconds;
  return marquell::test::runProgram(spawn);
}

double figure(const Outcome& run, const std::string& name) {
  for (const auto& line : run.lines()) {
    if (line.rfind(name + " ", 0) == 0) return std::atof(line.c_str() + name.size() + 1);
  }
  return -1;
}

// ---- the machine ---------------------------------------------------------------------------

// Inside the namespace: its loopback up, the Wine server's folder its own, and a DNS server
// that never answers.
class Isolation {
 public:
  static bool active() { return std::getenv(inside_marker) != nullptr; }

  void set_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) throw std::runtime_error("no loopback interface");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) throw std::runtime_error("loopback stays down");
    ::close(s);

    // A Wine server outside would otherwise be found through this folder and shared, and it
    // makes its sockets in its own network.
    const std::string server_dir = "/tmp/.wine-" + std::to_string(::getuid());
    ::mkdir(server_dir.c_str(), 0700);
    if (::mount("tmpfs", server_dir.c_str(), "tmpfs", 0, "mode=0700") != 0) {
      throw std::runtime_error("cannot mount a folder of our own on " + server_dir + ": " +
                               std::strerror(errno));
    }

    dns_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = marquell::test::loopback(53);
    if (::bind(dns_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error(std::string("cannot bind the silent DNS server: ") +
                               std::strerror(errno));
    }
    const auto conf =
        dir_.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error(std::string("cannot put our resolv.conf in place: ") +
                               std::strerror(errno));
    }
  }

  // Forgets the queries that came so far.
  void drain() {
    char buf[1500];
    while (::recv(dns_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  // Waits for the next query and drops it.
  bool query_arrives(std::chrono::milliseconds limit) {
    pollfd p{dns_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char buf[1500];
    return ::recv(dns_, buf, sizeof buf, 0) > 0;
  }

 private:
  int dns_ = -1;
  TempDir dir_;
};

Isolation* isolation = nullptr;

// Makes the Wine prefix on first use (once per build folder, about 15 s) and keeps one Wine
// program (a command prompt reading its standard input) running for the whole run: Wine starts
// its own system programs with the first program of a session and ends them with the last,
// which would cost every test some 5 s. Those system programs keep the standard streams of the
// program that started them, so the session is started by programs whose streams lead nowhere
// (a test reading a program's output would otherwise wait for them). At the end this run's Wine
// server is stopped, so that nothing is left running.
class WineMachine : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      set_up();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  void TearDown() override {
    if (keeper_) keeper_->finish(10s);
    keeper_.reset();
    try {
      stop_server();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    delete isolation;
    isolation = nullptr;
  }

 private:
  void set_up() {
    for (const char* program : {"WINE64", "WINESERVER"}) {
      if (::access(setting(program).c_str(), X_OK) != 0) {
        throw std::runtime_error(setting(program) +
                                 " cannot be run (scripts/setup.sh installs "
                                 "Debian's wine64)");
      }
    }
    if (Isolation::active()) {
      isolation = new Isolation;
      isolation->set_up();
    }
    const std::filesystem::path prefix = setting("WINEPREFIX");
    if (!std::filesystem::exists(prefix / "system.reg")) {
      const auto start = Clock::now();
      // Without the .NET and HTML engines, whose installers would ask on a display; then the
      // server is waited for, which writes the prefix's registry as it ends.
      const std::string make = "WINEDLLOVERRIDES=mscoree,mshtml= \"" + setting("WINE64") +
                               "\" wineboot --init </dev/null >/dev/null 2>&1 && \"" +
                               setting("WINESERVER") + "\" -w";
      if (std::system(make.c_str()) != 0 || !std::filesystem::exists(prefix / "system.reg")) {
        throw std::runtime_error("the Wine prefix was not made in " + prefix.string());
      }
      std::printf("wine prefix made in %.1f s\n", ms(Clock::now() - start) / 1000);
    }
    const std::string quiet = " >/dev/null 2>&1";
    Spawn keeper;
    keeper.program = "/bin/sh";
    keeper.args = {"-c", "exec \"$0\" cmd.exe" + quiet, setting("WINE64")};
    keeper_ = std::make_unique<Child>(keeper);
    // Returns once the session stands, whichever of the two started it.
    const auto start = Clock::now();
    const std::string first = "\"" + setting("WINE64") + "\" cmd.exe /c exit </dev/null" + quiet;
    if (std::system(first.c_str()) != 0) throw std::runtime_error("wine64 cmd.exe failed");
    std::printf("wine session started in %.1f s\n", ms(Clock::now() - start) / 1000);
  }

  static void stop_server() {
    Spawn kill;
    kill.program = setting("WINESERVER");
    kill.args = {"-k"};
    kill.env = wine_env();
    kill.timeoutSeconds = 30;
    marquell::test::runProgram(kill);
  }

  std::unique_ptr<Child> keeper_;
};

// ---- the host ------------------------------------------------------------------------------

// deckhost.exe running the built library with a deck script, its server at `port`.
class WineHost {
 public:
  // The multicast-DNS name is one this machine resolves itself unless the test names another.
  WineHost(int port, const nlohmann::json& script, const std::string& mdns_host = "localhost") {
    const std::string script_file = dir_.write("script.json", script.dump()).string();
    Spawn spawn;
    spawn.program = setting("WINE64");
    spawn.args = {setting("DECKHOST_EXE"), "--library", windows_path(setting("DECKRELAY_DLL")),
                  "--script", windows_path(script_file)};
    spawn.env =
        wine_env({{"MARQUELL_PORT", std::to_string(port)}, {"MARQUELL_MDNS_HOST", mdns_host}});
    child_ = std::make_unique<Child>(spawn);
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
      const std::string line = child_->readLine(1s);
      if (line.rfind("OnLoad returned ", 0) == 0) {
        on_load_ = std::atoi(line.c_str() + 16);
        return;
      }
      seen_ += line.empty() ? "" : line + "\n";
      if (!child_->running()) break;
    }
    const auto ended = child_->finish(10s);
    seen_ += ended.out + ended.err + "(exit status " + std::to_string(ended.status) + ")";
  }

  // What OnLoad returned, once it has (nullopt: it never did).
  std::optional<int> on_load() const { return on_load_; }
  // What the program said when OnLoad never returned.
  const std::string& diagnostics() const { return seen_; }

  // Ctrl+C, then Release, then the run's figures.
  Outcome stop() {
    ::kill(child_->pid(), SIGINT);
    return child_->finish(30s);
  }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::optional<int> on_load_;
  std::string seen_;
};

nlohmann::json answers(const nlohmann::json& deck_answers) {
  return {{"answers", deck_answers}};
}

// The checks every run ends with: a clean end, no call of a callback the plug-in has no
// business with, and Release well within its bound.
void expect_clean_end(const Outcome& run) {
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("unexpected_call"), std::string::npos) << run.out;
  const double release = figure(run, "release_ms");
  EXPECT_GE(release, 0) << run.out;
  EXPECT_LT(release, 100) << run.out;
}

// ---- the tests -----------------------------------------------------------------------------

TEST(Wine, TheHostsSlotsAndTheEntryOfTheBuiltLibrary) {
  const auto run =
      run_wine({setting("ABI_CHECK_EXE"), windows_path(setting("DECKRELAY_DLL"))}, 120);
  std::printf("%s", run.out.c_str());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("ok "), std::string::npos) << run.out << run.err;
}

TEST(Wine, ProbesFirstThenPostsEvery50ms) {
  apptest::TestServer server;
  WineHost host(server.port(), answers({{"deck 1 loaded", 0}}));
  ASSERT_EQ(host.on_load(), 0) << host.diagnostics();
  ASSERT_TRUE(server.wait_for_posts(21, 20s));
  const auto run = host.stop();
  expect_clean_end(run);

  const auto probes = server.probes();
  const auto posts = server.posts();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].host, "127.0.0.1");
  for (std::size_t i = 0; i < posts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(posts[i].body.find("\"seq\":" + std::to_string(i + 1) + ","), std::string::npos)
        << posts[i].body;
    EXPECT_EQ(posts[i].host, "127.0.0.1");
    EXPECT_EQ(posts[i].content_type, "application/json");
  }
  // Passes start 50 ms apart: twenty periods from the first post to the twenty-first, give or
  // take how long each exchange took. The upper bound only catches a stalled loop.
  EXPECT_GT(posts[0].at, probes[0].at);
  const double twenty = ms(posts[20].at - posts[0].at);
  EXPECT_GE(twenty, 20 * 45.0);
  EXPECT_LE(twenty, 20 * 100.0);
  std::printf("20 periods took %.1f ms\n", twenty);
}

TEST(Wine, TheDocumentOfAScriptedDeckByteForByte) {
  apptest::TestServer server;
  // A Windows path, quotes, a backslash, a line feed and non-ASCII letters in the texts.
  const nlohmann::json deck = {
      {"deck 1 loaded", 0},
      {"deck 2 loaded", 1},
      {"deck 2 get_filepath", "C:\\Music\\Bj\xC3\xB6rk\\Track 01.mp3"},
      {"deck 2 get_title", "Caf\xC3\xA9 \"Noir\"\n"},
      {"deck 2 get_artist", "Kai Moreno"},
      {"deck 2 get_key", "Am"},
      {"deck 2 get_songlength", 215},
      {"deck 2 get_time elapsed absolute", 12345},
      {"deck 2 play", 1},
      {"deck 2 get_bpm absolute", 125},
      {"deck 2 get_bpm", 130},
      {"deck 2 get_firstbeat", 0.25},
      {"deck 2 get_volume", -0.0},
      {"deck 2 loop", 0},
      {"deck 2 get_loop_in_time", 4000},
      {"deck 2 get_loop_out_time", 6000},
      {"deck 2 has_cue 2", 1},
      {"deck 2 cue_pos 2 mseconly", 1500},
      {"deck 2 cue_name 2", "Intro"},
      {"deck 2 has_cue 7", 1},
      {"deck 2 cue_pos 7 mseconly", 90000.5},
      {"deck 2 cue_name 7", "Drop"},
      {"deck 3 loaded", 0},
      {"deck 4 loaded", 0},
  };
  WineHost host(server.port(), answers(deck));
  ASSERT_EQ(host.on_load(), 0) << host.diagnostics();
  ASSERT_TRUE(server.wait_for_posts(1, 20s));
  expect_clean_end(host.stop());

  const std::string expected =
      R"({"app":"VirtualDJ","seq":1,"master":null,"decks":[{"deck":1,"loaded":false},)"
      R"({"deck":2,"loaded":true,"file":"C:\\Music\\Bj)"
      "\xC3\xB6"
      R"(rk\\Track 01.mp3","title":"Caf)"
      "\xC3\xA9"
      R"( \"Noir\"\u000a","artist":"Kai Moreno","key":"Am","length":215.000000,)"
      R"("elapsed":12.345000,"play":true,"baseBpm":125.000000,"tempo":1.040000,)"
      R"("grid":0.250000,"volume":-0.000000,"inLoop":false,"cueStart":4.000000,)"
      R"("cueLength":2.000000,"cues":[{"n":2,"type":0,"start":1.500000,"length":0,"name":"Intro"},)"
      R"({"n":7,"type":0,"start":90.000500,"length":0,"name":"Drop"}]},)"
      R"({"deck":3,"loaded":false},{"deck":4,"loaded":false}]})";
  EXPECT_EQ(server.posts().at(0).body, expected);
}

TEST(Wine, ARequestedTrackWithANonAsciiNameArrivesWhole) {
  TempDir files;
  const std::string song =
      files.random("Tr\xC3\xABst \xE2\x80\x93 S\xC3\xB3ng \xC3\xA9.mp3", 3 << 20);
  const std::string windows_song = windows_path(song);
  apptest::TestServer server;
  WineHost host(server.port(), answers({{"deck 1 loaded", 1},
                                        {"deck 1 get_filepath", windows_song},
                                        {"deck 2 loaded", 0},
                                        {"deck 3 loaded", 0},
                                        {"deck 4 loaded", 0}}));
  ASSERT_EQ(host.on_load(), 0) << host.diagnostics();
  ASSERT_TRUE(server.wait_for_posts(1, 20s));
  // Every non-ASCII character escaped, so that the plug-in's own decoding gives the path back.
  server.set_post_reply(200, nlohmann::json{{"want", windows_song}}.dump(-1, ' ', true));
  ASSERT_TRUE(server.wait_for_uploads(1, 30s));
  server.set_post_reply(200, "{}");
  expect_clean_end(host.stop());

  const auto upload = server.uploads().at(0);
  EXPECT_EQ(upload.path, windows_song);
  // Each byte of the UTF-8 name on its own, the drive's colon and the backslashes encoded.
  EXPECT_EQ(upload.target.rfind("/traktor/file?path=Z%3A%5C", 0), 0u) << upload.target;
  EXPECT_NE(upload.target.find("Tr%C3%ABst%20%E2%80%93%20S%C3%B3ng%20%C3%A9.mp3"),
            std::string::npos)
      << upload.target;
  EXPECT_EQ(upload.content_type, "application/octet-stream");
  EXPECT_EQ(upload.content_length, std::to_string(3 << 20));
  EXPECT_TRUE(upload.complete);
  EXPECT_EQ(upload.size, static_cast<std::uint64_t>(3 << 20));
  EXPECT_EQ(upload.fnv1a, apptest::fnv1a_file(song));
}

TEST(Wine, ReleaseWhileAPostIsBlocked) {
  apptest::TestServer server;
  server.hold_posts(true);
  WineHost host(server.port(), answers({{"deck 1 loaded", 0}}));
  ASSERT_EQ(host.on_load(), 0) << host.diagnostics();
  ASSERT_TRUE(server.wait_for_held_post(20s));
  // Well into the wait for the reply, which would otherwise last its 2 s limit.
  std::this_thread::sleep_for(200ms);
  const auto run = host.stop();
  server.hold_posts(false);
  expect_clean_end(run);
  std::printf("release_ms %.1f with a post held\n", figure(run, "release_ms"));
}

// Winsock's sockets wait in WSAPoll under the exchange's own limits rather than the system's
// socket options: a post that gets no answer is given up after 2 s and its connection closed.
TEST(Wine, AnUnansweredPostIsGivenUpAfterTwoSeconds) {
  std::promise<double> waited;
  std::atomic<bool> first_post{true};
  marquell::test::RawServer server([&](int fd, marquell::test::RawServer& self) {
    if (marquell::test::read_request(fd).rfind("GET ", 0) == 0) {
      marquell::test::writeAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
      return;
    }
    if (!first_post.exchange(false)) return self.hold();
    const auto start = Clock::now();
    // The client's close ends the wait: the connection reads as ended.
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    const bool closed = ::poll(&p, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
    waited.set_value(closed ? ms(Clock::now() - start) : -1);
  });
  WineHost host(server.port(), answers({{"deck 1 loaded", 0}}));
  ASSERT_EQ(host.on_load(), 0) << host.diagnostics();
  auto result = waited.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  const double after = result.get();
  expect_clean_end(host.stop());
  std::printf("unanswered post given up after %.1f ms\n", after);
  EXPECT_GE(after, 1800);
  EXPECT_LE(after, 4000);
}

// The multicast-DNS name when nothing answers it: the loop gives it up after its 500 ms bound
// and is back at loopback, and Release does not wait for the lookup either.
TEST(Wine, ASilentNameLookupHoldsUpNeitherTheLoopNorRelease) {
  if (isolation == nullptr) {
    GTEST_SKIP() << "no namespace of our own, so no DNS server that stays silent (needs root)";
  }
  // Every probe is answered by a closed connection, a failure, so that the loop turns to the
  // multicast-DNS name after ten of them; the accepts show when it is back at loopback.
  marquell::test::RawServer server([](int, marquell::test::RawServer&) {});
  {
    isolation->drain();
    WineHost host(server.port(), answers(nlohmann::json::object()), silent_name);
    ASSERT_EQ(host.on_load(), 0) << host.diagnostics();
    ASSERT_TRUE(isolation->query_arrives(20s)) << "no DNS query came";
    const auto asked = Clock::now();
    const int before = server.accepted();
    while (server.accepted() == before && Clock::now() - asked < 20s) {
      std::this_thread::sleep_for(1ms);
    }
    const double back = ms(Clock::now() - asked);
    std::printf("back_at_loopback_ms %.1f\n", back);
    EXPECT_LT(back, 1500);
    expect_clean_end(host.stop());
  }
  {
    isolation->drain();
    WineHost host(server.port(), answers(nlohmann::json::object()), silent_name);
    ASSERT_EQ(host.on_load(), 0) << host.diagnostics();
    ASSERT_TRUE(isolation->query_arrives(20s)) << "no DNS query came";
    std::this_thread::sleep_for(30ms);
    const auto run = host.stop();
    expect_clean_end(run);
    std::printf("release_ms %.1f during a silent lookup\n", figure(run, "release_ms"));
  }
}

// Whether `unshare -n -m` works here (it needs root).
bool can_isolate() {
  if (::access("/usr/bin/unshare", X_OK) != 0) return false;
  Spawn check;
  check.program = "/usr/bin/unshare";
  check.args = {"-n", "-m", "true"};
  check.timeoutSeconds = 10;
  return marquell::test::runProgram(check).status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  set_wine_env();
  if (!Isolation::active() && can_isolate()) {
    // The same program again, inside the namespace; its status is this run's.
    ::setenv(inside_marker, "1", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"/usr/bin/unshare", "-n",      "-m",
                                     "--propagation",    "private", self};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    std::fprintf(stderr, "cannot run %s: %s\n", raw[0], std::strerror(errno));
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WineMachine);
  return RUN_ALL_TESTS();
}
