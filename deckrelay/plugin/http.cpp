#include "plugin/http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace deckrelay {

namespace {

constexpr std::size_t piece_bytes = 65536;
constexpr std::size_t receive_bytes = 4096;
constexpr std::size_t reply_cap = 1048575;  // stop receiving once the text is longer than this

// The host process must never see SIGPIPE from a peer that went away or a socket that Release
// shut down. Where the socket option exists (macOS) it is set once on the socket; elsewhere
// every send asks for it.
#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// A non-blocking connect bounded by the connect limit. A signal arriving during the wait
// only shortens the remaining wait; it does not fail the connection. A cancellation's shutdown
// that lands once the connect has been asked for ends the wait; one that lands before may be
// forgotten by the connect on some systems, so `running` is looked at once more after the
// connect has been asked for, and once the connection stands.
bool connect_within_limit(int fd, const sockaddr_in& addr, const std::atomic<bool>& running) {
  if (!set_blocking(fd, false)) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!running.load()) return false;
    const auto deadline = std::chrono::steady_clock::now() + connect_limit;
    int ready = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
    if (ready != 1) return false;
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) {
      return false;
    }
  }
  return running.load() && set_blocking(fd, true);
}

// Held only around the two calls that must not interleave: an exchange handing its descriptor
// back and closing it, and a cancellation reading a slot and shutting the descriptor down.
// Otherwise a cancellation could read a number, lose the processor while the exchange closes it
// and the host opens something new under the same number, and then shut down the host's
// socket. Neither call waits (a close without lingering, a shutdown), so neither side does.
std::mutex slot_mutex;

void clear_slot_and_close(std::atomic<std::int32_t>& slot, int fd) {
  std::lock_guard lock(slot_mutex);
  slot.exchange(-1);
  ::close(fd);
}

bool send_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(fd, data, std::min(length, piece_bytes), send_flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_file_body(int fd, std::FILE* file, std::int64_t length,
                    const std::atomic<bool>& running) {
  if (length < 0) return false;
  if (length == 0) return true;
  const auto buffer = std::make_unique<char[]>(piece_bytes);
  while (length > 0) {
    if (!running.load()) return false;
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(length, static_cast<std::int64_t>(piece_bytes)));
    const std::size_t got = std::fread(buffer.get(), 1, want, file);
    if (got == 0) return false;
    if (!send_all(fd, buffer.get(), got)) return false;
    length -= static_cast<std::int64_t>(got);
  }
  return true;
}

// The status as the C library's atoi would read what follows the first space, but saturated
// instead of overflowing on an absurd number from the peer.
std::int32_t parse_status(const std::string& reply) {
  if (reply.compare(0, 5, "HTTP/") != 0) return 0;
  std::size_t i = reply.find(' ');
  if (i == std::string::npos) return 0;
  ++i;
  while (i < reply.size() && (reply[i] == ' ' || (reply[i] >= '\t' && reply[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < reply.size() && (reply[i] == '+' || reply[i] == '-')) negative = reply[i++] == '-';
  long long value = 0;
  for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) {
    value = std::min<long long>(value * 10 + (reply[i] - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

void collect_reply(int fd, std::string& reply) {
  char buffer[receive_bytes];
  while (reply.size() <= reply_cap) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // closed, timed out, or shut down: whatever arrived is the reply
    reply.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

void cancel_exchange(std::atomic<std::int32_t>& slot) {
  std::lock_guard lock(slot_mutex);
  if (const std::int32_t fd = slot.load(); fd != -1) ::shutdown(fd, SHUT_RDWR);
}

std::int32_t http(const sockaddr_in& addr, const std::string& host, const char* method,
                  const std::string& path, const char* content_type, const std::string& body,
                  std::FILE* file, std::int64_t file_length, std::string* response,
                  std::atomic<std::int32_t>& slot, const std::atomic<bool>& running) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;

  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif

  // Published before the connection is even asked for, so that a cancellation ends the
  // connection wait too; from here on the exchange owns the slot and, however it ends (running
  // out of memory included), gives it back before the descriptor is closed.
  struct Published {
    std::atomic<std::int32_t>& slot;
    int fd;
    ~Published() { clear_slot_and_close(slot, fd); }
  } published{slot, fd};
  slot.exchange(fd);
  // The canceller clears `running` before it looks at the slot, and the slot was filled before
  // this look at `running`: either the canceller saw the socket, or this sees the flag.
  if (!running.load()) return 0;
  if (!connect_within_limit(fd, addr, running)) return 0;

  std::string head;
  head.reserve(128 + path.size() + host.size());
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(host).append("\r\n");
  head.append("Connection: close\r\n");
  if (content_type != nullptr) {
    const std::int64_t length =
        file != nullptr ? file_length : static_cast<std::int64_t>(body.size());
    head.append("Content-Type: ").append(content_type).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  }
  head.append("\r\n");

  if (!send_all(fd, head.data(), head.size())) return 0;
  if (file != nullptr) {
    if (!send_file_body(fd, file, file_length, running)) return 0;
  } else if (!send_all(fd, body.data(), body.size())) {
    return 0;
  }

  std::string reply;
  collect_reply(fd, reply);
  const std::int32_t status = parse_status(reply);
  if (response != nullptr) {
    const std::size_t blank = reply.find("\r\n\r\n");
    if (blank == std::string::npos) {
      response->clear();
    } else {
      response->assign(reply, blank + 4, std::string::npos);
    }
  }
  return status;
}

}  // namespace deckrelay
