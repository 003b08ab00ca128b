#include "platform/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace clockpipe::platform {

ssize_t readSome(int fd, void* into, std::size_t size) {
  bool hungUp = false;
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Hung up and nothing left to read: that is the end, not a wait.
    if (hungUp) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A descriptor poll can't watch (a terminal, on macOS) would report at once for ever.
    if ((p.revents & POLLNVAL) != 0) return -1;
    // What the writer left before it hung up is still read; the next empty read ends.
    if ((p.revents & (POLLHUP | POLLERR)) != 0) hungUp = true;
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    if ((p.revents & POLLNVAL) != 0) return false;
  }
  return true;
}

}  // namespace clockpipe::platform
