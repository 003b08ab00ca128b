// The plug-in as the host runs it, against the application's test server: a requested track
// arrives whole while the decks keep being posted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "document/upload.h"
#include "test_server.h"
#include "upload_fixture.h"
#include "upload_plugin.h"

namespace {

using namespace std::chrono_literals;
using namespace marquell::test;

std::vector<apptest::Clock::time_point> post_times(const apptest::TestServer& server) {
  std::vector<apptest::Clock::time_point> out;
  for (const auto& p : server.posts()) out.push_back(p.at);
  return out;
}

TEST(UploadEndToEnd, RequestedTrackArrivesWholeWhilePostsKeepTheirCadence) {
  TempDir dir;
  const std::string song = dir.random("Track \xC3\xA9 & co.mp3", 4 << 20);
  apptest::TestServer server;
  server.set_upload_piece_delay(1ms);  // a second or more per upload
  auto host = load_plugin(server.port(), song);
  ASSERT_TRUE(server.wait_for_posts(2, 5s));

  server.set_post_reply(200, want(song));
  ASSERT_TRUE(server.wait_for_uploads(1, 30s));
  // The request keeps standing: while the first upload runs it is dropped, and once that
  // upload has ended the same request starts the next one.
  ASSERT_TRUE(server.wait_for_uploads_started(2, 10s));
  server.set_post_reply(200, "{}");
  ASSERT_TRUE(server.wait_for_uploads(2, 30s));
  host->release();

  const auto ups = server.uploads();
  const auto& first = ups.at(0);
  EXPECT_EQ(first.path, song);
  EXPECT_EQ(first.target, "/traktor/file?path=" + deckrelay::percent_encode(song));
  EXPECT_EQ(first.content_length, std::to_string(4 << 20));
  EXPECT_TRUE(first.complete);
  EXPECT_EQ(first.fnv1a, apptest::fnv1a_file(song));
  for (std::size_t i = 1; i < ups.size(); ++i) EXPECT_GE(ups[i].started, ups[i - 1].finished);

  const auto posts = post_times(server);
  const auto during = std::count_if(posts.begin(), posts.end(), [&](auto t) {
    return t >= first.started && t <= first.finished;
  });
  const auto span =
      std::chrono::duration_cast<std::chrono::milliseconds>(first.finished - first.started);
  ASSERT_GT(span, 500ms);
  EXPECT_GE(during, span / 50ms / 2)
      << "posts nearly stopped during an upload of " << span.count() << " ms";
  EXPECT_LT(longest_gap(posts, first.started, first.finished), 250ms);
}

TEST(UploadEndToEnd, RequestsForFilesOnNoDeckStartNothing) {
  TempDir dir;
  const std::string song = dir.random("loaded.mp3", 1000);
  const std::string other = dir.random("not loaded.mp3", 1000);
  ASSERT_EQ(::symlink(song.c_str(), (dir / "alias.mp3").c_str()), 0);
  apptest::TestServer server;
  auto host = load_plugin(server.port(), song);
  ASSERT_TRUE(server.wait_for_posts(1, 5s));
  for (const std::string& wanted : {other, dir / "alias.mp3", dir.path().string() + "//loaded.mp3",
                                    song + " ", song.substr(1)}) {
    SCOPED_TRACE(wanted);
    const std::size_t seen = server.posts().size();
    server.set_post_reply(200, want(wanted));
    ASSERT_TRUE(server.wait_for_posts(seen + 6, 5s));
    EXPECT_EQ(server.uploads_started(), 0u);
  }
  // The loaded file itself is taken, so the requests above were read.
  server.set_post_reply(200, want(song));
  EXPECT_TRUE(server.wait_for_uploads(1, 5s));
}

}  // namespace
