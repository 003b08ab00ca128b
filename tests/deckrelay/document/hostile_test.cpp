// The plug-in uploading to servers that misbehave, and Release in the middle of it all.
#include <gtest/gtest.h>

#include "test_server.h"
#include "upload_fixture.h"
#include "upload_peer.h"
#include "upload_plugin.h"

namespace {

using namespace std::chrono_literals;
using namespace marquell::test;

TEST(HostileUploadPeer, UploadEndsCleanlyAndPostsGoOn) {
  settle_thread_baseline();
  struct Case {
    const char* name;
    UploadMode mode;
    bool body_arrives;
  } cases[] = {
      {"accepts and never reads", UploadMode::never_read, false},
      {"resets mid-upload", UploadMode::reset, false},
      {"replies before reading the body", UploadMode::reply_early, false},
      {"trickles the reply a byte at a time", UploadMode::trickle, true},
      {"never closes", UploadMode::never_close, true},
  };
  TempDir dir;
  // Larger than what the socket buffers on both sides can take in without a reader.
  const std::string song = dir.sparse("song.bin", 64 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = open_fds();
    const int threads = thread_count();
    {
      UploadPeer peer;
      peer.set_mode(c.mode);
      auto host = load_plugin(peer.port(), song);
      ASSERT_TRUE(eventually([&] { return peer.posts().size() >= 2; }, 5s));
      peer.set_reply(want(song));
      ASSERT_TRUE(eventually([&] { return peer.uploads_started() >= 1; }, 5s));
      const auto hostile_start = Clock::now();
      // A well-behaved server from now on: the standing request starts the next upload as soon
      // as the misbehaving one has ended, which it only can once `uploading` is clear again.
      peer.set_mode(UploadMode::store);
      ASSERT_TRUE(eventually([&] { return peer.uploads_started() >= 2; }, 30s));
      const auto hostile_end = Clock::now();
      peer.set_reply("{}");
      ASSERT_TRUE(eventually(
          [&] { return peer.uploads().size() >= 2 && peer.uploads()[1].complete; }, 15s));
      host->release();
      peer.stop();
      EXPECT_EQ(peer.uploads()[0].complete, c.body_arrives);
      EXPECT_LT(longest_gap(peer.posts(), hostile_start, hostile_end), 1s)
          << "the publishing loop waited on the upload";
    }
    EXPECT_EQ(open_fds(), fds);
    EXPECT_TRUE(settles_to(threads)) << thread_count() << " threads, " << threads << " before";
  }
}

// Release while something hangs: it cuts the exchanges short through their sockets and
// returns once both threads have ended.
TEST(ReleaseDuringExchange, ReturnsPromptlyWithBothThreadsJoined) {
  settle_thread_baseline();
  TempDir dir;
  const std::string big = dir.sparse("big.bin", 400ll << 20);
  struct Case {
    const char* name;
    bool held_post;  // the post blocks in receive; otherwise an upload to a slow reader runs
  } cases[] = {{"upload to a slow reader", false}, {"post blocked in receive", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = open_fds();
    const int threads = thread_count();
    apptest::TestServer server;
    server.set_upload_piece_delay(2ms);
    auto host = load_plugin(server.port(), big);
    ASSERT_TRUE(server.wait_for_posts(1, 5s));
    if (c.held_post) {
      server.hold_posts(true);
      ASSERT_TRUE(server.wait_for_held_post(5s));
    } else {
      server.set_post_reply(200, want(big));
      ASSERT_TRUE(server.wait_for_uploads_started(1, 5s));
      std::this_thread::sleep_for(200ms);  // well into the body
      ASSERT_TRUE(is_open(big));
    }
    const auto took = host->release();
    EXPECT_LT(took, 100ms);
    EXPECT_FALSE(is_open(big));
    server.stop();
    host.reset();
    EXPECT_TRUE(settles_to(threads)) << thread_count() << " threads, " << threads << " before";
    EXPECT_EQ(open_fds(), fds);
  }
}

}  // namespace
