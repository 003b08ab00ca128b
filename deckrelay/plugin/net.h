// The socket calls of an exchange, spelled once for both systems: BSD sockets on macOS and
// Linux, Winsock on Windows. The HTTP client above it is the same everywhere; what differs is
// how a blocked exchange is ended from another thread.
//
// BSD sockets: the exchange blocks in send and recv under SO_SNDTIMEO / SO_RCVTIMEO, and a
// cancellation shuts the socket down, which wakes it; the exchange closes its socket itself.
//
// Winsock: a shutdown from another thread does not wake a blocked recv (it does not under
// Wine, and Windows does not promise it); only closesocket does. But a handle closed under the
// exchange can at once be reused by the host for a file or a socket of its own, and the next
// send or recv of the exchange would then land on the host's handle. So on Windows the socket
// is non-blocking: every send, recv and connect is a call that does not wait, made under the
// slot lock after checking that the slot still holds the socket; waiting is done in WSAPoll
// between those calls, outside the lock. A cancellation closes the socket under the same lock
// and empties the slot, so the exchange never touches the handle again.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace deckrelay::net {

#if defined(_WIN32)
using socket_handle = SOCKET;
inline constexpr socket_handle no_socket = INVALID_SOCKET;
#else
using socket_handle = std::int32_t;
inline constexpr socket_handle no_socket = -1;
#endif

// Where an exchange publishes its socket, so that another thread can cancel it.
using socket_slot = std::atomic<socket_handle>;

// How long one blocked send or receive may wait.
constexpr std::chrono::seconds transfer_limit{2};

// Winsock must be started before the library's first socket call and may be stopped after its
// last; the plug-in object holds one of these for its life. Nothing elsewhere.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  [[maybe_unused]] bool started_ = false;  // unused where there is nothing to start
};

// A fresh IPv4 stream socket with the transfer limit set, or no_socket.
socket_handle open_stream();

// The exchange's side, once it has published `socket` in `slot`.
//
// Connects within `limit`. False when the connection was refused or failed, the limit passed,
// the exchange was cancelled, or `running` was found false once the connect had been asked for
// or once the connection stands.
bool connect_within(socket_slot& slot, socket_handle socket, const sockaddr_in& addr,
                    std::chrono::milliseconds limit, const std::atomic<bool>& running);
// Sends up to `length` bytes (at most 65,536 in one call): the number sent; 0 or less when the
// connection failed, the transfer limit passed or the exchange was cancelled.
std::ptrdiff_t send_some(socket_slot& slot, socket_handle socket, const char* data,
                         std::size_t length);
// Receives up to `length` bytes: the number received; 0 when the peer has closed; less than 0
// when the receive failed, the transfer limit passed or the exchange was cancelled.
std::ptrdiff_t receive_some(socket_slot& slot, socket_handle socket, char* buffer,
                            std::size_t length);
// Empties the slot and closes the socket, unless a cancellation has done both already.
void withdraw_and_close(socket_slot& slot, socket_handle socket);

// Any thread: ends whatever the exchange standing in `slot` waits for, if there is one. The
// socket acted on is always that exchange's own: an exchange cannot hand it back and close it
// in the middle of this call.
void cancel(socket_slot& slot);

}  // namespace deckrelay::net
