#include "plugin/http.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>

namespace deckrelay {

namespace {

constexpr std::size_t piece_bytes = 65536;
constexpr std::size_t receive_bytes = 4096;
constexpr std::size_t reply_cap = 1048575;  // stop receiving once the text is longer than this

bool send_all(net::socket_slot& slot, net::socket_handle fd, const char* data, std::size_t length) {
  while (length > 0) {
    const std::ptrdiff_t sent = net::send_some(slot, fd, data, std::min(length, piece_bytes));
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_file_body(net::socket_slot& slot, net::socket_handle fd, std::FILE* file,
                    std::int64_t length, const std::atomic<bool>& running) {
  if (length < 0) return false;
  if (length == 0) return true;
  const auto buffer = std::make_unique<char[]>(piece_bytes);
  while (length > 0) {
    if (!running.load()) return false;
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(length, static_cast<std::int64_t>(piece_bytes)));
    const std::size_t got = std::fread(buffer.get(), 1, want, file);
    if (got == 0) return false;
    if (!send_all(slot, fd, buffer.get(), got)) return false;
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

void collect_reply(net::socket_slot& slot, net::socket_handle fd, std::string& reply) {
  char buffer[receive_bytes];
  while (reply.size() <= reply_cap) {
    const std::ptrdiff_t got = net::receive_some(slot, fd, buffer, sizeof buffer);
    if (got <= 0) return;  // closed, timed out, or cancelled: whatever arrived is the reply
    reply.append(buffer, static_cast<std::size_t>(got));
  }
}

std::int32_t read_reply(net::socket_slot& slot, net::socket_handle fd, std::string* response) {
  std::string reply;
  collect_reply(slot, fd, reply);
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

}  // namespace

std::size_t reply_limit() {
  return reply_cap + receive_bytes;
}

void cancel_exchange(net::socket_slot& slot) {
  net::cancel(slot);
}

std::int32_t http(const HttpRequest& request, net::socket_slot& slot,
                  const std::atomic<bool>& running) {
  const net::socket_handle fd = net::open_stream();
  if (fd == net::no_socket) return 0;

  // Published before the connection is even asked for, so that a cancellation ends the
  // connection wait too; from here on the exchange owns the slot and, however it ends (running
  // out of memory included), gives it back before the socket is closed.
  struct Published {
    net::socket_slot& slot;
    net::socket_handle fd;
    ~Published() { net::withdraw_and_close(slot, fd); }
  } published{slot, fd};
  slot.exchange(fd);
  // The canceller clears `running` before it looks at the slot, and the slot was filled before
  // this look at `running`: either the canceller saw the socket, or this sees the flag.
  if (!running.load()) return 0;
  if (!net::connect_within(slot, fd, request.addr, connect_limit, running)) return 0;

  const bool from_file = request.file != nullptr;
  std::string head;
  head.reserve(128 + request.path.size() + request.host.size());
  head.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(request.host).append("\r\n");
  head.append("Connection: close\r\n");
  if (request.content_type != nullptr) {
    const std::int64_t length =
        from_file ? request.file_length : static_cast<std::int64_t>(request.body.size());
    head.append("Content-Type: ").append(request.content_type).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  }
  head.append("\r\n");

  if (!send_all(slot, fd, head.data(), head.size())) return 0;
  if (from_file) {
    if (!send_file_body(slot, fd, request.file, request.file_length, running)) return 0;
  } else if (!send_all(slot, fd, request.body.data(), request.body.size())) {
    return 0;
  }

  return read_reply(slot, fd, request.response);
}

std::int32_t read_reply(net::socket_handle fd, std::string* response) {
  net::socket_slot slot{fd};
  return read_reply(slot, fd, response);
}

}  // namespace deckrelay
