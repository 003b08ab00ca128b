// A real HTTP server that no one here wrote takes the plug-in's probe, document posts and a
// track upload as valid HTTP/1.1, reading exactly the bytes each request announces.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "document/upload.h"
#include "nginx_server.h"
#include "upload_fixture.h"
#include "upload_plugin.h"

namespace {

using namespace std::chrono_literals;

// Rebuilds a request head byte for byte; the test uses only its size. A null type stands for a
// request without a body, which carries neither Content-Type nor Content-Length. The length
// matters through its number of digits, since each one adds a byte to the head.
std::string head(const std::string& line, const char* type, std::int64_t length) {
  std::string h = line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (type != nullptr) {
    h += std::string("Content-Type: ") + type + "\r\nContent-Length: " + std::to_string(length) +
         "\r\n";
  }
  return h + "\r\n";
}

TEST(UploadToNginx, ProbePostAndUploadAreAcceptedAsSent) {
  marquell::test::TempDir dir;
  const std::string song = dir.random("nginx track.bin", 8 << 20);
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(song));
  const std::string target = "/traktor/file?path=" + deckrelay::percent_encode(song);
  marquell::test::NginxServer nginx(dir.path(), marquell::test::want(song));
  auto host = marquell::test::load_plugin(nginx.port(), song);

  // nginx writes an access log entry when a request ends, so finding the target there means the
  // upload is over, not just begun.
  const auto uploaded = [&] {
    const auto log = nginx.access_log();
    return std::any_of(log.begin(), log.end(), [&](const auto& l) { return l.uri == target; });
  };
  ASSERT_TRUE(marquell::test::eventually(uploaded, 20s)) << nginx.error_log();
  // Only requests that ended before Release: the one Release cuts short is rightly not valid.
  const auto log = nginx.access_log();
  host->release();
  nginx.stop();

  bool probe = false, post = false, upload = false;
  for (const auto& l : log) {
    SCOPED_TRACE(l.method + " " + l.uri);
    EXPECT_EQ(l.protocol, "HTTP/1.1");
    EXPECT_EQ(l.host, "127.0.0.1");
    EXPECT_EQ(l.status, 200);
    if (l.method == "GET" && l.uri == "/traktor") {
      probe = true;
      EXPECT_EQ(l.content_length, "-");
      // nginx counts the request line, headers and body in this length. Without a body it must
      // equal the head exactly, so one extra or missing header byte fails.
      EXPECT_EQ(l.request_length, head("GET /traktor HTTP/1.1", nullptr, 0).size());
    } else if (l.method == "POST" && l.uri == "/traktor") {
      post = true;
      const std::int64_t n = std::stoll(l.content_length);
      EXPECT_GT(n, 0);
      // Head plus announced body: a byte sent beyond Content-Length, or one short of it, would
      // break the sum.
      EXPECT_EQ(l.request_length, head("POST /traktor HTTP/1.1", "application/json", n).size() + n);
    } else if (l.method == "POST" && l.uri == target) {
      upload = true;
      EXPECT_EQ(l.content_length, std::to_string(size));
      EXPECT_EQ(
          l.request_length,
          head("POST " + target + " HTTP/1.1", "application/octet-stream", size).size() + size);
    } else {
      ADD_FAILURE() << "unexpected request";
    }
  }
  // The loop accepts a log that lacks a kind of request, so each of the three must be seen at
  // least once.
  EXPECT_TRUE(probe);
  EXPECT_TRUE(post);
  EXPECT_TRUE(upload);
  // nginx words its complaints about malformed requests as "client sent ...".
  EXPECT_EQ(nginx.error_log().find("client sent"), std::string::npos) << nginx.error_log();
}

}  // namespace
