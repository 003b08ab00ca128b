// The publishing loop of the built plug-in against real servers on loopback: finding the
// server, the cadence, what each reply status does, the change of host choice, the upload
// request, and Release in the middle of an exchange.
#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin_run.h"
#include "raw_server.h"

namespace {

using namespace marquell::test;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TEST(Loop, ProbesFirstThenPostsEvery50ms) {
  apptest::TestServer server;
  LoadedPlugin plugin(server.port());
  ASSERT_TRUE(server.wait_for_posts(6, 10s));
  plugin.release();

  auto probes = server.probes();
  auto posts = server.posts();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].host, "127.0.0.1");
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(seq_of(posts[i].body), static_cast<long long>(i + 1));
    EXPECT_EQ(posts[i].host, "127.0.0.1");
    EXPECT_EQ(posts[i].content_type, "application/json");
  }
  // A posting pass asks "deck 1 loaded" first thing, so those queries mark the pass starts:
  // the first comes after the probe pass, and starts lie at least a period apart. The upper
  // bound only catches a stalled loop.
  std::vector<Clock::time_point> starts;
  for (const auto& q : plugin.host().queries()) {
    if (q.command == "deck 1 loaded") starts.push_back(q.at);
  }
  ASSERT_GE(starts.size(), 6u);
  EXPECT_GT(starts[0], probes[0].at);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_GE(ms(starts[i] - starts[i - 1]), 40.0) << i;
  EXPECT_LE(ms(starts[5] - starts[0]), 1000.0);
}

class ProbeStatus : public ::testing::TestWithParam<int> {};

TEST_P(ProbeStatus, AnyAnswerToTheProbeMeansAServer) {
  apptest::TestServer server;
  server.set_probe_status(GetParam());
  LoadedPlugin plugin(server.port());
  ASSERT_TRUE(server.wait_for_posts(2, 5s));
  plugin.release();
  EXPECT_EQ(server.probes().size(), 1u);
  EXPECT_EQ(seq_of(server.posts()[0].body), 1);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ProbeStatus, ::testing::Values(200, 404, 500));

struct PostCase {
  int status;
  bool accepted;
};

void PrintTo(const PostCase& c, std::ostream* os) {
  *os << c.status;
}

class PostStatus : public ::testing::TestWithParam<PostCase> {};

TEST_P(PostStatus, AcceptedPostsGoOnOthersProbeAgain) {
  apptest::TestServer server;
  server.set_post_reply(GetParam().status, "");
  LoadedPlugin plugin(server.port());
  // Eleven failed posts in a row would switch the host choice if a probe did not reset the
  // count each time.
  const std::size_t n = GetParam().accepted ? 4 : 11;
  ASSERT_TRUE(server.wait_for_posts(n, 10s));
  plugin.release();

  auto posts = server.posts();
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(seq_of(posts[i].body), static_cast<long long>(i + 1));  // failed posts count too
    EXPECT_EQ(posts[i].host, "127.0.0.1");
  }
  auto probes = server.probes();
  if (GetParam().accepted) {
    EXPECT_EQ(probes.size(), 1u);
  } else {
    // probe, post, probe, post, ...: a probe between every two posts
    ASSERT_GE(probes.size(), n);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      EXPECT_LT(probes[i].at, posts[i].at);
      EXPECT_LT(posts[i].at, probes[i + 1].at);
    }
    for (const auto& p : probes) EXPECT_EQ(p.host, "127.0.0.1");
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, PostStatus,
                         ::testing::Values(PostCase{200, true}, PostCase{204, true},
                                           PostCase{409, true}, PostCase{404, false},
                                           PostCase{500, false}),
                         [](const auto& p) { return std::to_string(p.param.status); });

// A raw peer that records the Host of every request and answers through `reply` (an empty
// reply closes the connection without a word, which the client counts as a failure).
class ScriptedPeer {
 public:
  using Reply = std::function<std::string(const std::string& request, const std::string& host,
                                          std::size_t index)>;
  explicit ScriptedPeer(Reply reply)
      : reply_(std::move(reply)), server_([this](int fd, RawServer&) { serve(fd); }) {}

  int port() const { return server_.port(); }
  std::vector<std::string> hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (hosts().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  void serve(int fd) {
    std::string request = read_request(fd);
    std::string host;
    if (auto at = request.find("\r\nHost: "); at != std::string::npos) {
      host = request.substr(at + 8, request.find("\r\n", at + 8) - at - 8);
    }
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = hosts_.size();
      hosts_.push_back(host);
      requests_.push_back(request);
    }
    std::string answer = reply_(request, host, index);
    if (!answer.empty()) writeAll(fd, answer);
  }

  Reply reply_;
  mutable std::mutex mutex_;
  std::vector<std::string> hosts_;
  std::vector<std::string> requests_;
  RawServer server_;
};

TEST(Loop, AlternatesTenFailuresAtLoopbackWithThreeAtTheMdnsName) {
  ScriptedPeer peer([](const std::string&, const std::string&, std::size_t) { return ""; });
  ScopedEnv mdns("MARQUELL_MDNS_HOST", "localhost");
  LoadedPlugin plugin(peer.port());
  ASSERT_TRUE(peer.wait_for(27, 10s));
  plugin.release();

  auto hosts = peer.hosts();
  std::vector<std::string> expected;
  for (int round = 0; round < 2; ++round) {
    expected.insert(expected.end(), 10, "127.0.0.1");
    expected.insert(expected.end(), 3, "localhost");
  }
  expected.push_back("127.0.0.1");
  hosts.resize(expected.size());
  EXPECT_EQ(hosts, expected);
  for (const auto& r : peer.requests()) EXPECT_EQ(r.rfind("GET /traktor HTTP/1.1\r\n", 0), 0u);
}

// The name is read when the host loads the plug-in; a change of the environment afterwards
// waits for the next load.
TEST(Loop, TheMdnsNameIsTheOneSetAtLoad) {
  ScriptedPeer peer([](const std::string&, const std::string&, std::size_t) { return ""; });
  std::optional<ScopedEnv> mdns(std::in_place, "MARQUELL_MDNS_HOST", "localhost");
  LoadedPlugin plugin(peer.port());
  mdns.reset();
  ScopedEnv changed("MARQUELL_MDNS_HOST", "127.0.0.2");
  ASSERT_TRUE(peer.wait_for(13, 10s));
  plugin.release();

  auto hosts = peer.hosts();
  hosts.resize(13);
  std::vector<std::string> expected(10, "127.0.0.1");
  expected.insert(expected.end(), 3, "localhost");
  EXPECT_EQ(hosts, expected);
}

TEST(Loop, AnUnresolvableMdnsNameSendsTheLoopBackToLoopbackAtOnce) {
  ScriptedPeer peer([](const std::string&, const std::string&, std::size_t) { return ""; });
  // An IPv6 literal has no IPv4 address: the resolver refuses it at once, without a network.
  ScopedEnv mdns("MARQUELL_MDNS_HOST", "::1");
  LoadedPlugin plugin(peer.port());
  ASSERT_TRUE(peer.wait_for(21, 10s));
  plugin.release();

  auto hosts = peer.hosts();
  hosts.resize(21);
  EXPECT_EQ(hosts, std::vector<std::string>(21, "127.0.0.1"));
}

TEST(Loop, SequenceGoesOnAcrossAChangeOfHost) {
  // Loopback answers the first probe, then fails everything; the multicast-DNS name answers.
  std::atomic<int> loopback_answers{1};
  ScriptedPeer peer([&](const std::string&, const std::string& host, std::size_t) {
    if (host == "127.0.0.1" && loopback_answers.fetch_sub(1) <= 0) return std::string();
    return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  });
  ScopedEnv mdns("MARQUELL_MDNS_HOST", "localhost");
  LoadedPlugin plugin(peer.port());
  // probe ok, post 1 fails, 9 probes fail, switch, probe ok, post 2, post 3
  ASSERT_TRUE(peer.wait_for(15, 10s));
  plugin.release();

  auto requests = peer.requests();
  auto hosts = peer.hosts();
  std::vector<std::pair<std::string, long long>> seen;  // host and seq of every post
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].rfind("POST ", 0) == 0) seen.emplace_back(hosts[i], seq_of(requests[i]));
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<std::string, long long>{"127.0.0.1", 1}));
  EXPECT_EQ(seen[1], (std::pair<std::string, long long>{"localhost", 2}));
  EXPECT_EQ(seen[2], (std::pair<std::string, long long>{"localhost", 3}));
  EXPECT_EQ(std::count(hosts.begin(), hosts.begin() + 12, "127.0.0.1"), 11);
}

// Threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// A joined thread can stay listed in /proc for a moment after the join has returned, so a
// count is judged once it has had a little time to come down.
bool threads_come_down_to(std::size_t n) {
  for (int waited_ms = 0; thread_count() > n; ++waited_ms) {
    if (waited_ms == 1000) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Release, EndsAnExchangeBlockedInReceiveAtOnce) {
  apptest::TestServer server;
  server.hold_posts(true);
  LoadedPlugin plugin(server.port(), {{"deck 1 loaded", Answer::of(1)}});
  ASSERT_TRUE(server.wait_for_held_post(5s));
  const std::size_t with_poller = thread_count();
  auto took = plugin.release();
  EXPECT_LT(took, 100ms);
  EXPECT_TRUE(threads_come_down_to(with_poller - 1));  // the publishing thread has been joined
  server.hold_posts(false);
}

TEST(Release, StopsALoopThatFindsNoServer) {
  // A port that is bound but not listening refuses every connection.
  RawServer unused(RawServer::NoAccept{}, 0);
  int port = unused.port();
  // A sanitizer's runtime may start a thread of its own with the first thread created.
  std::thread([] {}).join();
  std::this_thread::sleep_for(20ms);  // and let the joined one leave the task list
  std::size_t before = thread_count();
  {
    ScopedEnv mdns("MARQUELL_MDNS_HOST", "localhost");
    LoadedPlugin plugin(port);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(plugin.release(), 100ms);
  }
  EXPECT_TRUE(threads_come_down_to(before))
      << thread_count() << " threads, " << before << " before";
}

// Every probe waits on a connection that never comes (the listener's queue is full), so the
// loop spends nearly all its time in the 500 ms connection wait; Release ends it at once.
TEST(Release, EndsAConnectionWaitAtOnce) {
  RawServer full(RawServer::FullQueue{});
  for (int delay_ms : {150, 320}) {
    SCOPED_TRACE(delay_ms);
    LoadedPlugin plugin(full.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    EXPECT_LT(plugin.release(), 100ms);
  }
}

// Release lands while a pass is still building its document; the post that follows would
// publish its socket only after Release had looked at the slot, and then wait out the 2 s
// receive limit at a server that holds it. The pass sees `running` clear instead.
TEST(Release, StopsAPassThatHasNotYetPublishedItsExchange) {
  apptest::TestServer server;
  // The first posting pass is held in the middle of its document.
  LoadedPlugin plugin(server.port(), {{"deck 1 loaded", Answer::of(1)}});
  HeldQuery gate(plugin.host(), "deck 4 loaded", /*armed=*/true);
  ASSERT_TRUE(gate.wait_held(5s));
  server.hold_posts(true);  // a post that got through would wait here for its 2 s limit
  auto released = std::async(std::launch::async, [&] { return plugin.release(); });
  // By now Release has cleared `running` and found no socket in either slot.
  std::this_thread::sleep_for(50ms);
  const auto let_go = Clock::now();
  gate.let_go();
  released.get();
  EXPECT_LT(Clock::now() - let_go, 100ms);
  EXPECT_EQ(server.posts().size(), 0u);
  server.hold_posts(false);
}

// A track file in a fresh directory, removed with it.
class TrackFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("deckrelay_publish_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string make(const std::string& name, std::size_t size) {
    auto path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 31 + 7));
    return path;
  }
  std::filesystem::path dir_;
};

// JSON escapes for every byte outside printable ASCII, the slash escaped too.
std::string escape_all(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c == '/') {
      out += "\\/";
    } else if (c == 0xC3 && i + 1 < path.size()) {  // two-byte letters of this test: é, ë
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x",
                    ((c & 0x1F) << 6) | (static_cast<unsigned char>(path[++i]) & 0x3F));
      out += buf;
    } else if (c == 0xF0) {  // the one four-byte character of this test: U+1F3B5
      out += "\\ud83c\\udfb5";
      i += 3;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST_F(TrackFiles, UploadsOnlyAFileLoadedInThisPass) {
  const std::string loaded = make("Caf\xc3\xa9 \xf0\x9f\x8e\xb5 mix.mp3", 300000);
  const std::string elsewhere = make("not loaded.mp3", 1000);
  apptest::TestServer server;
  server.set_post_reply(200, "{}");
  // Not on any deck; named by an unloaded deck; not read after 204; then the real one,
  // written with escapes and without its closing quote.
  server.queue_post_reply(200, R"({"want":")" + elsewhere + R"("})");
  server.queue_post_reply(200, R"({"want":")" + elsewhere + R"(" })");
  server.queue_post_reply(204, R"({"want":")" + loaded + R"("})");
  server.queue_post_reply(200, R"({"ok":true,"want":")" + escape_all(loaded));
  LoadedPlugin plugin(server.port(), {{"deck 2 loaded", Answer::of(1)},
                                      {"deck 2 get_filepath", Answer::of(loaded)},
                                      {"deck 3 loaded", Answer::of(0)},
                                      {"deck 3 get_filepath", Answer::of(elsewhere)}});
  ASSERT_TRUE(server.wait_for_uploads(1, 10s));
  ASSERT_TRUE(server.wait_for_posts(8, 10s));
  plugin.release();

  auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, loaded);
  EXPECT_EQ(uploads[0].size, 300000u);
  EXPECT_TRUE(uploads[0].complete);
  EXPECT_EQ(uploads[0].fnv1a, apptest::fnv1a_file(loaded));
  // The upload was asked for by the fourth document's reply and not before.
  EXPECT_GT(uploads[0].started, server.posts()[3].at);
}

}  // namespace
