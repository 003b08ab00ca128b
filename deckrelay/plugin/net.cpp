#include "plugin/net.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <climits>
#include <mutex>

namespace deckrelay::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t piece_bytes = 65536;

// Held only around calls that do not wait and must not interleave with a cancellation: an
// exchange handing its socket back and closing it (and, on Windows, each of its sends and
// receives), and a cancellation reading a slot and acting on the socket it finds. Otherwise a
// cancellation could read a number, lose the processor while the exchange closes it and the
// host opens something new under the same number, and then act on the host's socket.
std::mutex slot_mutex;

// The milliseconds left until `deadline`, never below 0.
int left_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

#if defined(_WIN32)

namespace {

// A cancellation that closes the socket just before the exchange starts waiting on it, and
// whose handle the host reuses at once, would leave the exchange watching the host's handle
// (harmlessly: it only looks) until its time limit. Looking at the slot between slices bounds
// that to one slice.
constexpr int wait_slice_ms = 50;

bool still_ours(const socket_slot& slot, socket_handle socket) {
  return slot.load() == socket;
}

enum class Wait { ready, cancelled, timed_out, failed };

// Waits until `socket` is ready for `events` (or has an error or hang-up to report, which the
// next call then meets), the deadline passes, or the exchange is cancelled.
Wait wait_until_ready(socket_slot& slot, socket_handle socket, short events,
                      Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(slot_mutex);
      if (!still_ours(slot, socket)) return Wait::cancelled;
    }
    const int left = left_ms(deadline);
    if (left == 0) return Wait::timed_out;
    WSAPOLLFD p{};
    p.fd = socket;
    p.events = events;
    const int ready = ::WSAPoll(&p, 1, std::min(left, wait_slice_ms));
    if (ready > 0) return Wait::ready;
    if (ready < 0) {
      std::lock_guard lock(slot_mutex);
      return still_ours(slot, socket) ? Wait::failed : Wait::cancelled;
    }
  }
}

bool would_block(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

// One send or receive: `call` (which does not wait) under the slot lock while the socket is
// still ours, and between tries a wait for `events`, all within the transfer limit. What `call`
// returned, or -1 when it failed, the limit passed or the exchange was cancelled.
template <class Call>
std::ptrdiff_t transfer(socket_slot& slot, socket_handle socket, short events, Call call) {
  const auto deadline = Clock::now() + transfer_limit;
  for (;;) {
    {
      std::lock_guard lock(slot_mutex);
      if (!still_ours(slot, socket)) return -1;
      const int done = call();
      if (done >= 0) return done;
      if (!would_block(::WSAGetLastError())) return -1;
    }
    if (wait_until_ready(slot, socket, events, deadline) != Wait::ready) return -1;
  }
}

}  // namespace

Session::Session() {
  WSADATA data{};
  started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

Session::~Session() {
  if (started_) ::WSACleanup();
}

socket_handle open_stream() {
  // Not inherited by processes the host starts while an exchange runs: a child holding a copy
  // would keep the connection open after the exchange has closed it.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return no_socket;
  u_long non_blocking = 1;
  if (::ioctlsocket(s, static_cast<long>(FIONBIO), &non_blocking) != 0) {
    ::closesocket(s);
    return no_socket;
  }
  return s;
}

bool connect_within(socket_slot& slot, socket_handle socket, const sockaddr_in& addr,
                    std::chrono::milliseconds limit, const std::atomic<bool>& running) {
  const auto deadline = Clock::now() + limit;
  {
    std::lock_guard lock(slot_mutex);
    if (!still_ours(slot, socket)) return false;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        !would_block(::WSAGetLastError())) {
      return false;
    }
  }
  if (!running.load()) return false;
  // A refused connection shows as an error on the socket, which ends the wait at once.
  if (wait_until_ready(slot, socket, POLLWRNORM, deadline) != Wait::ready) return false;
  std::lock_guard lock(slot_mutex);
  if (!still_ours(slot, socket)) return false;
  int pending = 0;
  int length = sizeof pending;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0 ||
      pending != 0) {
    return false;
  }
  // A socket still connecting has nothing pending either; only a writable one stands.
  WSAPOLLFD p{};
  p.fd = socket;
  p.events = POLLWRNORM;
  return ::WSAPoll(&p, 1, 0) == 1 && (p.revents & POLLWRNORM) != 0 && running.load();
}

std::ptrdiff_t send_some(socket_slot& slot, socket_handle socket, const char* data,
                         std::size_t length) {
  const int piece = static_cast<int>(std::min(length, piece_bytes));
  return transfer(slot, socket, POLLWRNORM, [&] { return ::send(socket, data, piece, 0); });
}

std::ptrdiff_t receive_some(socket_slot& slot, socket_handle socket, char* buffer,
                            std::size_t length) {
  const int room = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
  return transfer(slot, socket, POLLRDNORM, [&] { return ::recv(socket, buffer, room, 0); });
}

void withdraw_and_close(socket_slot& slot, socket_handle socket) {
  std::lock_guard lock(slot_mutex);
  if (!still_ours(slot, socket)) return;  // a cancellation closed it
  slot.store(no_socket);
  ::closesocket(socket);
}

void cancel(socket_slot& slot) {
  std::lock_guard lock(slot_mutex);
  const socket_handle socket = slot.load();
  if (socket == no_socket) return;
  // Emptied first: from here on the exchange finds the slot changed and leaves the handle
  // alone, whatever the host opens under the same number.
  slot.store(no_socket);
  ::closesocket(socket);
}

#else

namespace {

// The host process must never see SIGPIPE from a peer that went away or a socket that a
// cancellation shut down. Where the socket option exists (macOS) it is set once on the socket;
// elsewhere every send asks for it.
#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

// A call that a signal can interrupt, made again until it is not.
template <class Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result < 0 && errno == EINTR) continue;
    return result;
  }
}

bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

Session::Session() = default;
Session::~Session() = default;

socket_handle open_stream() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return no_socket;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(transfer_limit).count();
  timeval limit{static_cast<decltype(timeval::tv_sec)>(seconds), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

// A non-blocking connect bounded by the limit. A signal arriving during the wait only shortens
// the remaining wait; it does not fail the connection. A cancellation's shutdown that lands once
// the connect has been asked for ends the wait; one that lands before may be forgotten by the
// connect on some systems, so `running` is looked at once more after the connect has been asked
// for, and once the connection stands.
bool connect_within(socket_slot&, socket_handle fd, const sockaddr_in& addr,
                    std::chrono::milliseconds limit, const std::atomic<bool>& running) {
  if (!set_blocking(fd, false)) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!running.load()) return false;
    const auto deadline = Clock::now() + limit;
    // An interrupted wait goes on for what is left of the limit.
    const int ready = retry_interrupted([&] {
      pollfd p{fd, POLLOUT, 0};
      return ::poll(&p, 1, left_ms(deadline));
    });
    if (ready != 1) return false;
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) {
      return false;
    }
  }
  return running.load() && set_blocking(fd, true);
}

std::ptrdiff_t send_some(socket_slot&, socket_handle fd, const char* data, std::size_t length) {
  return retry_interrupted(
      [&] { return ::send(fd, data, std::min(length, piece_bytes), send_flags); });
}

std::ptrdiff_t receive_some(socket_slot&, socket_handle fd, char* buffer, std::size_t length) {
  return retry_interrupted([&] { return ::recv(fd, buffer, length, 0); });
}

void withdraw_and_close(socket_slot& slot, socket_handle fd) {
  std::lock_guard lock(slot_mutex);
  slot.exchange(no_socket);
  ::close(fd);
}

// Shutting down, not closing: the exchange that owns the socket closes it, so its number
// cannot be reused under it.
void cancel(socket_slot& slot) {
  std::lock_guard lock(slot_mutex);
  if (const socket_handle fd = slot.load(); fd != no_socket) ::shutdown(fd, SHUT_RDWR);
}

#endif

}  // namespace deckrelay::net
