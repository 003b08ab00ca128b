// One blocking HTTP/1.1 exchange with the application's server over a fresh connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "plugin/net.h"

namespace deckrelay {

// How long a connection may take to stand; resolving a name is held to the same limit.
constexpr std::chrono::milliseconds connect_limit{500};

// One request and where it goes. The Host header carries `host` alone (no port); `path` is sent
// as it is (the caller encodes it). A null `content_type` sends neither Content-Type nor
// Content-Length. The body is `body`, or, when `file` is given, `file_length` bytes streamed from
// it (the file's current position on; it is neither opened nor closed here), which is also the
// announced length. `response`, when given, receives the reply body.
struct HttpRequest {
  sockaddr_in addr{};
  std::string_view host{};
  const char* method = "GET";
  std::string_view path{};
  const char* content_type = nullptr;
  std::string_view body{};
  std::FILE* file = nullptr;
  std::int64_t file_length = 0;
  std::string* response = nullptr;
};

// Connects (500 ms limit), sends the head and then the body, collects the reply until the peer
// closes (2 s per blocked send or receive, about 1 MiB at most) and returns its status code, or
// 0 when there is none. The request's views need only last for the call.
// From before the connection is asked for until the end, the socket stands in `slot`, so that
// cancel_exchange on another thread ends whatever the exchange waits for; it holds -1 again on
// return. `running` found false once the socket stands in the slot, after the connection, or
// before a piece of a file body fails the exchange. An exchange that fails before the reply
// leaves `response` as it was.
std::int32_t http(const HttpRequest& request, net::socket_slot& slot,
                  const std::atomic<bool>& running);

// The reply part of an exchange, on its own so that it can be tried on any bytes: reads `fd`
// until the peer closes, a receive fails or about 1 MiB has come (reply_limit), and returns the
// status code, or 0 when there is none; `response`, when given, receives what follows the
// first blank line (nothing without one).
std::int32_t read_reply(net::socket_handle fd, std::string* response);
// The most a reply may grow to before reading stops.
std::size_t reply_limit();

// Any thread: ends the exchange that stands in `slot`, if there is one: its socket is shut down
// in both directions (closed, and the slot emptied, on Windows: net.h says why), and the
// exchange then fails or ends at once. Clear the exchange's `running` first, so that an
// exchange that has not yet published its socket does not start waiting. The socket acted on is
// always the exchange's own: an exchange cannot hand it back and close it in the middle of this
// call.
void cancel_exchange(net::socket_slot& slot);

}  // namespace deckrelay
