// The application's reply to an exchange, as it comes off the socket: the status line, the
// split of head and body at the first blank line, and the cap on how much is read. The input's
// first byte repeats the rest that many times (up to 255), so that replies past the 1 MiB cap
// are tried too.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "plugin/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int repeats = data[0] % 16 == 0 ? data[0] : 1;  // mostly single, sometimes many
  const std::string piece(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string sent;
  for (int i = 0; i < repeats; ++i) sent += piece;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  std::thread peer([&] {
    std::size_t at = 0;
    while (at < sent.size()) {
      const ssize_t n = ::send(pair[1], sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;  // the reader stopped at its cap and closed
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);
  });
  std::string body;
  const std::int32_t status = deckrelay::read_reply(pair[0], &body);
  ::close(pair[0]);
  peer.join();
  ::close(pair[1]);

  // Only a reply that starts "HTTP/" has a status (its number's reading, saturation included,
  // is the unit tests' business).
  if (sent.compare(0, 5, "HTTP/") != 0 && status != 0) __builtin_trap();
  // The body is what follows the first blank line of what was read, never more than the cap.
  if (body.size() > deckrelay::reply_limit()) __builtin_trap();
  const std::size_t blank = sent.find("\r\n\r\n");
  if (blank == std::string::npos) {
    if (!body.empty()) __builtin_trap();
  } else if (blank + 4 <= deckrelay::reply_limit() - 4096 &&
             sent.compare(blank + 4, body.size(), body) != 0) {
    __builtin_trap();
  }
  return 0;
}
