// Name resolution that the publishing thread can give up: the multicast-DNS name may take the
// system resolver seconds to answer (or to fail) when the application is not running, and
// Release must not wait for that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "plugin/net.h"

namespace deckrelay {

namespace lookup {
struct Lookup;
}

// Owned by one thread. Asks for IPv4 stream addresses only, as the exchanges need.
class Resolver {
 public:
  Resolver() = default;
  // Gives up a lookup still under way; it never waits for one.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The first IPv4 address of `host` (its port set to `port`) into `addr`; false when there is
  // none. A numeric address is read at once. A name is looked up in the background and waited
  // for at most `limit`, and only while `running` holds (looked at every few milliseconds). A
  // lookup that outlasts the wait is kept, so that the next call for the same name and port
  // waits on it again instead of starting another: at most one lookup per resolver is ever
  // under way, and a slow answer is still used once it comes. Where the system has no lookup
  // that can be given up, a name is looked up in full, however long that takes.
  bool resolve(const std::string& host, std::int32_t port, sockaddr_in& addr,
               const std::atomic<bool>& running, std::chrono::milliseconds limit);

 private:
  // The lookup under way, and what it was asked.
  lookup::Lookup* pending_ = nullptr;
  std::string pending_host_;
  std::int32_t pending_port_ = 0;
};

}  // namespace deckrelay
