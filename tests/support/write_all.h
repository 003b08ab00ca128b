// The one way test support writes a whole buffer to a descriptor: a pipe to a child or a
// socket to the code under test alike.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace marquell::test {

// Writes all bytes to fd, retrying after signals; false once the reader went away. A socket
// is written with MSG_NOSIGNAL, so a peer that closed does not raise SIGPIPE in the test.
inline bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  bool socket = true;
  while (size > 0) {
    ssize_t n = socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool writeAll(int fd, std::string_view data) {
  return writeAll(fd, data.data(), data.size());
}

}  // namespace marquell::test
