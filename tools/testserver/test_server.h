// A stand-in for the desktop application's HTTP server, so that the plug-in's exchanges can be
// driven and checked for real. It binds 127.0.0.1 on a free port when constructed, serves on
// its own threads until stopped or destroyed, and records every request it sees:
//
//   GET  /traktor              the probe; answered with probe_status (default 200), empty body
//   POST /traktor              a deck document; answered from the reply queue, else the
//                              standing post reply (default 200 with "{}")
//   POST /traktor/file?path=   an upload; the body is streamed through a checksum, never held
//                              whole, and answered with upload_status (default 200)
//
// Every accessor is thread-safe; the records are copies. Times are steady-clock time points.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace apptest {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 200;
  std::string body;
};

struct Probe {
  std::string host;  // the Host header as sent
  Headers headers;   // every header, in the order cpp-httplib keeps them (sorted by name)
  Clock::time_point at;
};

struct Post {
  std::string body;
  std::string host;
  std::string content_type;
  std::string content_length;  // the header text as sent, empty if absent
  Headers headers;
  Clock::time_point at;  // when the whole body had arrived
  int status = 0;        // what the server answered
};

struct Upload {
  std::string path;    // the "path" query parameter, percent-decoded
  std::string target;  // the request target exactly as sent
  std::string host;
  std::string content_type;
  std::string content_length;  // the header text as sent
  std::uint64_t size = 0;      // body bytes received
  std::uint64_t fnv1a = 0;     // FNV-1a 64 of the body bytes received
  bool complete = false;       // the body ended normally (not cut off by the client)
  Clock::time_point started;   // the head had arrived
  Clock::time_point finished;  // the body had ended or broken off
};

// FNV-1a 64 of a byte range, continuing from `hash` (start with fnv1a_offset), so that a
// file can be checked the same way the server checks an upload.
constexpr std::uint64_t fnv1a_offset = 0xcbf29ce484222325ull;
std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t hash = fnv1a_offset);
// FNV-1a 64 of a whole file read in pieces; throws std::runtime_error when unreadable.
std::uint64_t fnv1a_file(const std::string& path);

class TestServer {
 public:
  // Binds 127.0.0.1 on a free port (or on `port` when given) and starts serving; throws
  // std::runtime_error when it cannot bind.
  explicit TestServer(int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // Stops serving and releases held requests; idempotent, also done by the destructor.
  void stop();

  // Answers.
  void set_probe_status(int status);
  // The standing answer to every document post.
  void set_post_reply(int status, std::string body);
  // Answers for the next posts, one each, before the standing answer is used again.
  void queue_post_reply(int status, std::string body);
  void set_upload_status(int status);
  // While on, a document post is recorded and then kept without an answer until the hold is
  // turned off or the server stops (an exchange blocked in receive, seen from the client).
  void hold_posts(bool on);
  // Pause after each received piece of an upload body (a slow reader; 0 = none).
  void set_upload_piece_delay(std::chrono::milliseconds delay);

  // Records.
  std::vector<Probe> probes() const;
  std::vector<Post> posts() const;
  std::vector<Upload> uploads() const;  // finished or broken off
  std::size_t uploads_started() const;  // heads received, including those still running
  std::size_t held_posts() const;       // posts waiting in a hold right now
  void clear();

  // Wait until at least n of the kind have been recorded; false on time-out.
  bool wait_for_probes(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_posts(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_uploads(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_uploads_started(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_held_post(std::chrono::milliseconds timeout) const;

 private:
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int probe_status_ = 200;
  Reply post_reply_{200, "{}"};
  std::deque<Reply> queued_;
  int upload_status_ = 200;
  bool hold_ = false;
  std::size_t held_ = 0;
  std::chrono::milliseconds piece_delay_{0};
  std::size_t uploads_started_ = 0;
  std::vector<Probe> probes_;
  std::vector<Post> posts_;
  std::vector<Upload> uploads_;
};

}  // namespace apptest
