// Bridge::send_file and its upload thread, driven directly on a plug-in object that runs no
// publishing thread, against the application's test server.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "document/upload.h"
#include "plugin/bridge.h"
#include "plugin/http.h"
#include "plugin_run.h"
#include "test_server.h"
#include "upload_fixture.h"

namespace {

using namespace std::chrono_literals;
using deckrelay::Bridge;
using marquell::test::eventually;
using marquell::test::TempDir;

class SendFile : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_unique<Bridge>();
    bridge->loop.addr.sin_family = AF_INET;
    bridge->loop.addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    bridge->loop.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bridge->running = true;
    // The test server must be serving before it can be stopped cleanly: one answered probe
    // shows that it is.
    std::atomic<std::int32_t> slot{-1};
    ASSERT_EQ(
        deckrelay::http(
            {.addr = bridge->loop.addr, .host = "127.0.0.1", .method = "GET", .path = "/traktor"},
            slot, bridge->running),
        200);
  }

  // Starts an upload of `path` (or not) and waits until none is under way.
  void send_and_settle(const std::string& path) {
    bridge->send_file(path);
    ASSERT_TRUE(eventually([&] { return !bridge->uploading.load(); }, 60s));
  }

  apptest::TestServer server;
  TempDir dir;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(SendFile, FilesOutsideTheRulesStartNothing) {
  const std::string regular = dir.random("regular.bin", 1000);
  ASSERT_EQ(::mkdir((dir / "a directory").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "a directory").c_str(), (dir / "link to dir").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  const std::string paths[] = {
      dir.sparse("empty.bin", 0),
      dir.sparse("too big.bin", deckrelay::max_upload_bytes + 1),
      dir / "a directory",
      dir / "pipe",
      "/dev/null",
      dir / "link to dir",
      dir / "dangling",
      dir / "missing.bin",
      regular + std::string("\0.txt", 5),  // names no file, whatever a C string would say
  };
  for (const auto& path : paths) {
    bridge->send_file(path);
    EXPECT_FALSE(bridge->uploading.load()) << path;
    EXPECT_FALSE(bridge->uploader.joinable()) << path;
    if (path != "/dev/null") {  // standard input may be that one
      EXPECT_FALSE(marquell::test::is_open(path)) << path;
    }
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.uploads_started(), 0u);
}

TEST_F(SendFile, FilesWithinTheRulesArriveWholeUnderTheirOwnPath) {
  const std::string one = dir.random("one byte", 1);
  const std::string song = dir.random("My Song \xC3\xA9+&=?.mp3", 3 << 20);
  ASSERT_EQ(::symlink(song.c_str(), (dir / "link.mp3").c_str()), 0);
  const std::string limit = dir.sparse("limit.bin", deckrelay::max_upload_bytes);
  struct Case {
    std::string path;
    std::string data_of;  // the file whose bytes must arrive
  } cases[] = {{one, one}, {song, song}, {dir / "link.mp3", song}, {limit, limit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server.clear();
    send_and_settle(c.path);
    ASSERT_TRUE(server.wait_for_uploads(1, 10s));
    const auto up = server.uploads().at(0);
    const auto size = std::filesystem::file_size(c.data_of);
    EXPECT_EQ(up.path, c.path);
    EXPECT_EQ(up.target, "/traktor/file?path=" + deckrelay::percent_encode(c.path));
    EXPECT_EQ(up.host, "127.0.0.1");
    EXPECT_EQ(up.content_type, "application/octet-stream");
    EXPECT_EQ(up.content_length, std::to_string(size));
    EXPECT_TRUE(up.complete);
    EXPECT_EQ(up.size, size);
    EXPECT_EQ(up.fnv1a, apptest::fnv1a_file(c.data_of));
    EXPECT_FALSE(marquell::test::is_open(c.data_of));
  }
}

TEST_F(SendFile, UnopenableFileSendsNothingAndLeavesUploadingClear) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own while the limit is tight";
#endif
  const std::string path = dir.random("locked.bin", 1000);
  // With no descriptor left to open it with, a file whose status reads fine cannot be opened,
  // whatever the privileges of the test.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bridge->send_file(path);
  const bool settled = eventually([&] { return !bridge->uploading.load(); }, 10s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(bridge->uploader.joinable()) << "the upload thread was started";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.uploads_started(), 0u);
}

TEST_F(SendFile, UnreadableFileSendsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
  const std::string path = dir.random("no read.bin", 1000);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  send_and_settle(path);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.uploads_started(), 0u);
}

TEST_F(SendFile, OneUploadAtATimeAndTheEndedThreadIsJoinedFirst) {
  const std::string song = dir.random("song.mp3", 1 << 20);
  server.set_upload_piece_delay(1ms);  // about a second for the whole file
  bridge->send_file(song);
  ASSERT_TRUE(bridge->uploading.load());
  ASSERT_TRUE(server.wait_for_uploads_started(1, 5s));
  const auto first_thread = bridge->uploader.get_id();
  for (int i = 0; i < 5; ++i) {
    bridge->send_file(song);
    EXPECT_EQ(bridge->uploader.get_id(), first_thread);
  }
  ASSERT_TRUE(eventually([&] { return !bridge->uploading.load(); }, 30s));
  EXPECT_EQ(server.uploads_started(), 1u);
  server.set_upload_piece_delay(0ms);
  send_and_settle(song);
  ASSERT_TRUE(server.wait_for_uploads(2, 10s));
  const auto ups = server.uploads();
  EXPECT_TRUE(ups[0].complete);
  EXPECT_TRUE(ups[1].complete);
  EXPECT_GE(ups[1].started, ups[0].finished);
}

TEST_F(SendFile, ErrorStatusEndsTheUploadLikeSuccess) {
  server.set_upload_status(500);
  const std::string song = dir.random("song.mp3", 100000);
  send_and_settle(song);
  send_and_settle(song);
  ASSERT_TRUE(server.wait_for_uploads(2, 10s));
  EXPECT_EQ(server.uploads_started(), 2u);
}

TEST_F(SendFile, JobKeepsWhatItWasGivenAtTheStart) {
  const std::string song = dir.random("song.mp3", 1 << 20);
  // Any name will do, as long as it would resolve on this machine if something asked.
  bridge->settings.mdns_host = "localhost";
  bridge->loop.use_mdns = true;
  server.set_upload_piece_delay(1ms);
  bridge->send_file(song);
  // Changes on the publishing thread's side after the start reach no upload under way; the
  // file grows, and only the size found at the start is sent.
  bridge->loop.use_mdns = false;
  bridge->loop.addr.sin_port = 0;
  std::ofstream(song, std::ios::binary | std::ios::app) << std::string(5000, 'x');
  server.set_upload_piece_delay(0ms);
  ASSERT_TRUE(eventually([&] { return !bridge->uploading.load(); }, 30s));
  ASSERT_TRUE(server.wait_for_uploads(1, 5s));
  const auto up = server.uploads().at(0);
  EXPECT_EQ(up.host, "localhost");
  EXPECT_EQ(up.content_length, std::to_string(1 << 20));
  EXPECT_EQ(up.size, 1u << 20);
  EXPECT_TRUE(up.complete);
}

TEST_F(SendFile, FileShorterThanItsCheckEndsTheUploadIncomplete) {
  // Far larger than the socket buffers, so that most of it is still unread when it shrinks.
  const std::string song = dir.sparse("song.mp3", 64 << 20);
  server.set_upload_piece_delay(1ms);
  bridge->send_file(song);
  ASSERT_TRUE(server.wait_for_uploads_started(1, 5s));
  ASSERT_EQ(::truncate(song.c_str(), 1 << 20), 0);
  server.set_upload_piece_delay(0ms);
  ASSERT_TRUE(eventually([&] { return !bridge->uploading.load(); }, 30s));
  ASSERT_TRUE(server.wait_for_uploads(1, 10s));
  const auto up = server.uploads().at(0);
  EXPECT_FALSE(up.complete);
  EXPECT_LT(up.size, 64u << 20);
}

}  // namespace
