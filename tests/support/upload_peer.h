// A stand-in for the application's server, made of plain sockets so that its side of an upload
// can misbehave in chosen ways: it answers the probe, records every posted document with the
// time it arrived, replies to posts with a chosen body (a want entry), and takes uploads as the
// current mode says, streaming the body through a checksum instead of keeping it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_server.h"

namespace marquell::test {

using Clock = std::chrono::steady_clock;

inline std::uint64_t fnv1a(std::uint64_t h, const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 1099511628211ull;
  }
  return h;
}
constexpr std::uint64_t fnv_start = 14695981039346656037ull;

enum class UploadMode {
  store,        // read the whole body, then answer 200 and close
  never_read,   // accept and read nothing, never answer
  reset,        // read about 1 MiB, then reset the connection
  reply_early,  // answer 200 at once and close without reading the body
  trickle,      // read the body, then answer one byte every 100 ms
  never_close,  // read the body, answer 200 and keep the connection open
  slow_read,    // read 4 KiB every 10 ms, for as long as the client sends
  status_500,   // read the whole body, then answer 500
};

struct Upload {
  std::string target;
  std::string host;
  std::int64_t announced = -1;
  std::int64_t received = 0;
  std::uint64_t checksum = fnv_start;
  bool complete = false;
};

class UploadPeer {
 public:
  UploadPeer() : server_([this](int fd, RawServer& s) { serve(fd, s); }) {}

  sockaddr_in addr() const { return server_.addr(); }
  std::uint16_t port() const { return server_.port(); }
  void stop() { server_.stop(); }

  void set_mode(UploadMode m) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = m;
  }
  void set_reply(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = body;
  }
  std::vector<Clock::time_point> posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  std::vector<Upload> uploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
  }
  int uploads_started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

 private:
  static std::string header(const std::string& head, const char* name) {
    const std::size_t at = head.find(name);
    if (at == std::string::npos) return {};
    const std::size_t from = at + std::char_traits<char>::length(name);
    return head.substr(from, head.find("\r\n", from) - from);
  }

  void serve(int fd, RawServer& server) {
    std::string got;
    char buf[65536];
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = got.substr(0, end + 4);
    std::string body = got.substr(end + 4);
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string target =
        line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    const std::string cl = header(head, "\r\nContent-Length: ");
    const std::int64_t length = cl.empty() ? 0 : std::strtoll(cl.c_str(), nullptr, 10);

    if (target.rfind("/traktor/file", 0) == 0)
      return take_upload(fd, server, head, target, length, body);

    if (line.rfind("POST ", 0) == 0) {
      while (static_cast<std::int64_t>(body.size()) < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        body.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        posts_.push_back(Clock::now());
        reply = reply_;
      }
      writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                       "\r\nConnection: close\r\n\r\n" + reply);
      return;
    }
    writeAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  }

  void take_upload(int fd, RawServer& server, const std::string& head, const std::string& target,
                   std::int64_t length, const std::string& first) {
    UploadMode mode;
    std::size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mode = mode_;
      ++started_;
      index = uploads_.size();
      Upload u;
      u.target = target;
      u.host = header(head, "\r\nHost: ");
      u.announced = length;
      u.received = static_cast<std::int64_t>(first.size());
      u.checksum = fnv1a(fnv_start, first.data(), first.size());
      uploads_.push_back(u);
    }
    // Reads body bytes until `limit` have arrived; false when the client stopped sending first.
    const auto read_body = [&](std::int64_t limit, std::size_t piece, int pause_ms) {
      std::vector<char> buf(piece);
      auto have = static_cast<std::int64_t>(first.size());
      while (have < limit && !server.stopping()) {
        const ssize_t n = ::recv(fd, buf.data(), piece, 0);
        if (n <= 0) return false;
        have += n;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          uploads_[index].received = have;
          uploads_[index].checksum =
              fnv1a(uploads_[index].checksum, buf.data(), static_cast<std::size_t>(n));
        }
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      }
      return have >= limit;
    };
    const auto mark_complete = [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      uploads_[index].complete = uploads_[index].received == length;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    switch (mode) {
      case UploadMode::store:
      case UploadMode::status_500:
        if (read_body(length, 65536, 0)) mark_complete();
        writeAll(fd, mode == UploadMode::store
                         ? ok
                         : "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n");
        return;
      case UploadMode::never_read:
        server.hold();
        return;
      case UploadMode::reset: {
        read_body(1 << 20, 65536, 0);
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      }
      case UploadMode::reply_early:
        writeAll(fd, ok);
        return;
      case UploadMode::trickle:
        if (read_body(length, 65536, 0)) mark_complete();
        for (const char c : ok) {
          if (server.stopping() || !writeAll(fd, std::string(1, c))) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
      case UploadMode::never_close:
        if (read_body(length, 65536, 0)) mark_complete();
        writeAll(fd, ok);
        server.hold();
        return;
      case UploadMode::slow_read:
        read_body(length, 4096, 10);
        return;
    }
  }

  mutable std::mutex mutex_;
  UploadMode mode_ = UploadMode::store;
  std::string reply_;
  std::vector<Clock::time_point> posts_;
  std::vector<Upload> uploads_;
  int started_ = 0;
  RawServer server_;  // last: its threads stop before the fields above go
};

}  // namespace marquell::test
