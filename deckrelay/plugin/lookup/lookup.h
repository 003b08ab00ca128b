// One system's way of looking a name up in the background, as Resolver drives it: it starts a
// lookup, waits on it in slices while `running` holds, reads its answer once it has ended, or
// gives it up. Each .cpp file of this folder is one system's way; the build compiles exactly
// one of them (deckrelay/CMakeLists.txt chooses).
//
// What the Resolver has already done: a numeric address never gets here; a lookup is driven by
// the thread that owns its Resolver alone, except that `ended`, `cancel` and `release` may also
// be called for a given-up lookup from whichever thread reaps it (one at a time, under a lock).
//
// What every implementation must still do: never wait anywhere but in `wait`, and there no
// longer than asked; keep a cancelled lookup valid until `ended` says it is over, however long
// the system takes, since a lookup may be given up while the system still writes into it; and
// run no code of the plug-in on a thread of the system's, so that a lookup the system is still
// finishing can outlive the plug-in object, and even the plug-in's code.
#pragma once

#if !defined(_WIN32)
#include <netdb.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "plugin/net.h"

namespace deckrelay::lookup {

struct Lookup;

// Starts looking up the IPv4 stream addresses of `name`, for port `port`. Null when nothing
// could be started, which counts as a name that does not resolve.
Lookup* start(const std::string& name, std::int32_t port);

// Whether the lookup is over: answered, failed or cancelled. Never waits.
bool ended(Lookup& lookup);

// Returns once the lookup has ended or `limit` has passed, or sooner (on a signal, say).
void wait(Lookup& lookup, std::chrono::milliseconds limit);

// Only once ended: the first IPv4 address of the answer into `addr`, its port set; false when
// there is none.
bool answer(Lookup& lookup, sockaddr_in& addr);

// Asks the system to stop the lookup, which may still go on until `ended` says so.
void cancel(Lookup& lookup);

// Frees a lookup that has ended.
void release(Lookup* lookup);

// What every lookup asks for: IPv4 stream addresses.
inline addrinfo stream_hints() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  return hints;
}

// The list's first entry into `addr` when it is an IPv4 address (addrinfo, or ADDRINFOEXW on
// Windows).
template <class Entry>
bool take_first(const Entry* list, sockaddr_in& addr) {
  if (list == nullptr || list->ai_family != AF_INET || list->ai_addr == nullptr ||
      static_cast<std::size_t>(list->ai_addrlen) < sizeof(sockaddr_in)) {
    return false;
  }
  std::memcpy(&addr, list->ai_addr, sizeof(sockaddr_in));
  return true;
}

}  // namespace deckrelay::lookup
