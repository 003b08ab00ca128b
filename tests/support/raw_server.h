// A loopback TCP server made of plain sockets, for peers that misbehave on purpose. Every
// connection runs the handler on a thread of its own; the destructor stops accepting, shuts
// down every connection still open (which wakes handlers blocked in a read) and joins them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "write_all.h"

namespace marquell::test {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Reads one request: the head up to the blank line and as many body bytes as its
// Content-Length announces. Returns what arrived, complete or not.
inline std::string read_request(int fd) {
  std::string got;
  char buf[65536];
  std::size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        need = end + 4;
        const std::size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end)
          need += std::strtoull(got.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (need != std::string::npos && got.size() >= need) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

class RawServer {
 public:
  // The handler owns nothing: the server closes the connection after it returns.
  using Handler = std::function<void(int fd, RawServer& server)>;

  explicit RawServer(Handler handler, int backlog = 16) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, backlog) != 0) {
      throw std::runtime_error("raw server: bind/listen failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // A listener that is never accepted from: its queue fills and later connects hang.
  struct NoAccept {};
  RawServer(NoAccept, int backlog) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }

  // A listener that is never accepted from, its queue filled at once: every further
  // connection request hangs until the asker gives up.
  struct FullQueue {};
  explicit RawServer(FullQueue) : RawServer(NoAccept{}, 0) {
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const sockaddr_in a = addr();
      ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
  }

  ~RawServer() {
    stop();
    for (int fd : fillers_) ::close(fd);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  void stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  sockaddr_in addr() const { return loopback(port_); }
  bool stopping() const { return stopping_.load(); }
  int accepted() const { return accepted_.load(); }

  // Blocks a handler until the server stops.
  void hold() {
    while (!stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  void accept_loop() {
    while (!stopping()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        handler_(fd, *this);
        {
          std::lock_guard<std::mutex> inner(mutex_);
          std::erase(open_, fd);
        }
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<int> fillers_;  // the connections that fill a FullQueue listener
};

}  // namespace marquell::test
