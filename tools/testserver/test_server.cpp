/*
 * Runs an HTTP server on loopback that records probes, posts and uploads and answers them as the
 * test has set. Handlers run on the server's own threads and share the lists, the settings and the
 * counters with the caller under mutex_. Changes that someone may be waiting for are announced on
 * changed_, which serves both the wait_for functions and the posts being held. The constructor
 * returns once the server accepts connections, and stop() releases held posts before it joins the
 * thread.
 */
#include "test_server.h"

#include <httplib.h>

#include <array>
#include <chrono>
#include <fstream>
#include <stdexcept>

namespace apptest {

// Passing the previous result as `hash` continues it, so data hashed in pieces gives the same
// value as in one go. The upload handler and fnv1a_file rely on this.
std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t hash) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::uint64_t fnv1a_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::array<char, 65536> buf{};
  std::uint64_t hash = fnv1a_offset;
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read usually comes up short and ends the loop, but gcount still covers its bytes.
    // An empty file gives fnv1a_offset.
    hash = fnv1a(buf.data(), static_cast<std::size_t>(in.gcount()), hash);
  }
  return hash;
}

namespace {

Headers copy_headers(const httplib::Request& req) {
  Headers out;
  for (const auto& [name, value] : req.headers) out.emplace_back(name, value);
  return out;
}

// A missing header and an empty one both come back as an empty string.
std::string header(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

}  // namespace

TestServer::TestServer(int port) : server_(std::make_unique<httplib::Server>()) {
  auto& srv = *server_;
  // Every exchange of the plug-in asks to close; a short keep-alive keeps stop() quick for
  // clients such as curl that might not.
  srv.set_keep_alive_timeout(1);

  srv.Get("/traktor", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    probes_.push_back({header(req, "Host"), copy_headers(req), Clock::now()});
    res.status = probe_status_;
    changed_.notify_all();
  });

  srv.Post("/traktor", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    Reply reply = post_reply_;
    // Queued replies go first, one per post in the order queued; after that the standing reply
    // applies again. The choice is made before any hold, so changing the reply later doesn't
    // affect a post already held.
    if (!queued_.empty()) {
      reply = std::move(queued_.front());
      queued_.pop_front();
    }
    // Recorded before the hold, so a test can see a post whose reply is still outstanding.
    posts_.push_back({req.body, header(req, "Host"), header(req, "Content-Type"),
                      header(req, "Content-Length"), copy_headers(req), Clock::now(),
                      reply.status});
    changed_.notify_all();
    if (hold_) {
      ++held_;
      changed_.notify_all();
      // Waiting releases mutex_, so other requests and the setters go on. stopping_ ends the wait
      // too, or stop() would join a server whose handler never returns.
      changed_.wait(lock, [this] { return !hold_ || stopping_; });
      --held_;
    }
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, "application/json");
  });

  srv.Post("/traktor/file", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& content_reader) {
    Upload up;
    up.path = req.has_param("path") ? req.get_param_value("path") : std::string();
    up.target = req.target;
    up.host = header(req, "Host");
    up.content_type = header(req, "Content-Type");
    up.content_length = header(req, "Content-Length");
    up.started = Clock::now();
    up.fnv1a = fnv1a_offset;
    std::chrono::milliseconds delay{0};
    {
      // The lock covers only this block and the final record, not the transfer, so a slow upload
      // doesn't block other requests. The delay is read once: a later change applies to later
      // uploads.
      std::lock_guard lock(mutex_);
      ++uploads_started_;
      delay = piece_delay_;
      changed_.notify_all();
    }
    // Hashes the body piece by piece without keeping it. The sleep holds up further reading, which
    // makes the upload slow for the client.
    up.complete = content_reader([&](const char* data, std::size_t length) {
      up.fnv1a = fnv1a(data, length, up.fnv1a);
      up.size += length;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return true;
    });
    // cpp-httplib reports success also when the client stopped short of Content-Length.
    if (up.complete && !up.content_length.empty()) {
      // With a Content-Length of 10 and only 6 bytes received, the upload is recorded as
      // incomplete.
      up.complete = up.size == std::stoull(up.content_length);
    }
    up.finished = Clock::now();
    std::lock_guard lock(mutex_);
    res.status = upload_status_;
    uploads_.push_back(std::move(up));
    changed_.notify_all();
  });

  if (port == 0) {
    port_ = srv.bind_to_any_port("127.0.0.1");
  } else {
    port_ = srv.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_returned_ = true;
  });
  // A stop() that reaches the server before its accept loop has begun is lost (the loop marks
  // itself running as it starts), and the join would then wait for ever: hand the server out
  // only once it runs.
  while (!server_->is_running()) {
    if (listen_returned_) {
      // The destructor doesn't run when a constructor throws, and destroying a std::thread that is
      // still joinable ends the program, so join first.
      thread_.join();
      throw std::runtime_error("test server: the accept loop did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestServer::~TestServer() {
  stop();
}

// Can be called again, as the destructor does after an explicit stop: the thread is then no longer
// joinable. The lock is given up before the join because handlers need it to finish.
void TestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void TestServer::set_probe_status(int status) {
  std::lock_guard lock(mutex_);
  probe_status_ = status;
}

void TestServer::set_post_reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  post_reply_ = {status, std::move(body)};
}

void TestServer::queue_post_reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  queued_.push_back({status, std::move(body)});
}

void TestServer::set_upload_status(int status) {
  std::lock_guard lock(mutex_);
  upload_status_ = status;
}

void TestServer::hold_posts(bool on) {
  std::lock_guard lock(mutex_);
  hold_ = on;
  // Wakes the held posts when `on` is false; each checks hold_ again and sends its reply.
  changed_.notify_all();
}

void TestServer::set_upload_piece_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  piece_delay_ = delay;
}

// Returns a copy made under the lock, as posts() and uploads() do, so the caller can go through it
// while requests keep coming.
std::vector<Probe> TestServer::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

std::vector<Post> TestServer::posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::vector<Upload> TestServer::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::size_t TestServer::uploads_started() const {
  std::lock_guard lock(mutex_);
  return uploads_started_;
}

std::size_t TestServer::held_posts() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// Resets only what was recorded; replies, queued replies, delay and hold stay. An upload under way
// is still added when it ends, so uploads() can then hold more than uploads_started() says.
void TestServer::clear() {
  std::lock_guard lock(mutex_);
  probes_.clear();
  posts_.clear();
  uploads_.clear();
  uploads_started_ = 0;
}

// Checks `pred` under mutex_, at once and again after each notification, so something that has
// already happened returns true without waiting. False means the time ran out with `pred` still
// false.
template <class Pred>
bool TestServer::wait_for(Pred pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, pred);
}

// `n` is the total since the start or the last clear(), not the number still to come.
bool TestServer::wait_for_probes(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_for([&] { return probes_.size() >= n; }, timeout);
}

bool TestServer::wait_for_posts(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_for([&] { return posts_.size() >= n; }, timeout);
}

bool TestServer::wait_for_uploads(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_for([&] { return uploads_.size() >= n; }, timeout);
}

// Returns while the body may still be arriving, unlike wait_for_uploads, which needs the upload to
// have ended.
bool TestServer::wait_for_uploads_started(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_for([&] { return uploads_started_ >= n; }, timeout);
}

// Once this is true the post is already in posts(), since it is recorded before it is held.
bool TestServer::wait_for_held_post(std::chrono::milliseconds timeout) const {
  return wait_for([&] { return held_ > 0; }, timeout);
}

}  // namespace apptest
