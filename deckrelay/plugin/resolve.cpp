// What every system's lookup shares: numeric addresses read at once, the wait in slices beside
// `running`, the lookup kept across calls, and the lookups given up while the system still
// works on them. The system's own part is in plugin/lookup/.
#include "plugin/resolve.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "plugin/lookup/lookup.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace deckrelay {

namespace {

using Clock = std::chrono::steady_clock;

// How often `running` is looked at while a lookup is waited for.
constexpr std::chrono::milliseconds slice{10};

// A dotted address never needs the resolver, whose background machinery would only add a
// thread to the host's process.
bool resolve_numeric(const std::string& host, std::int32_t port, sockaddr_in& addr) {
  addrinfo hints = lookup::stream_hints();
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  const bool found = lookup::take_first(list, addr);
  ::freeaddrinfo(list);
  return found;
}

// Lookups given up while the system was still working on them, kept until it has finished
// with them; whoever starts the next lookup, or the unloading of the plug-in, frees the ended
// ones.
struct Orphans {
  std::mutex mutex;
  std::vector<lookup::Lookup*> lookups;

  void add(lookup::Lookup* l) {
    std::lock_guard lock(mutex);
    lookups.push_back(l);
  }
  void reap() {
    std::lock_guard lock(mutex);
    std::erase_if(lookups, [](lookup::Lookup* l) {
      if (!lookup::ended(*l)) return false;
      lookup::release(l);
      return true;
    });
  }
  ~Orphans() { reap(); }
} orphans;

void give_up(lookup::Lookup* l) {
  if (!lookup::ended(*l)) lookup::cancel(*l);
  if (lookup::ended(*l)) {
    lookup::release(l);
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The plug-in may be unloaded before the system has finished with the lookup, which then
  // stays allocated for good, on purpose.
  __lsan_ignore_object(l);
#endif
  try {
    orphans.add(l);
  } catch (...) {
    // Out of memory: the lookup stays allocated for good, which is still safe.
  }
}

}  // namespace

Resolver::~Resolver() {
  if (pending_ != nullptr) give_up(pending_);
}

bool Resolver::resolve(const std::string& host, std::int32_t port, sockaddr_in& addr,
                       const std::atomic<bool>& running, std::chrono::milliseconds limit) {
  if (resolve_numeric(host, port, addr)) return true;

  if (pending_ != nullptr && (pending_host_ != host || pending_port_ != port)) {
    give_up(pending_);
    pending_ = nullptr;
  }
  if (pending_ == nullptr) {
    orphans.reap();
    pending_host_ = host;
    pending_port_ = port;
    pending_ = lookup::start(host, port);
    if (pending_ == nullptr) return false;
  }

  const auto deadline = Clock::now() + limit;
  while (!lookup::ended(*pending_)) {
    const auto left = deadline - Clock::now();
    if (!running.load() || left <= Clock::duration::zero()) return false;
    lookup::wait(*pending_, std::min(std::chrono::ceil<std::chrono::milliseconds>(left), slice));
  }
  const bool found = lookup::answer(*pending_, addr);
  lookup::release(pending_);
  pending_ = nullptr;
  return found;
}

}  // namespace deckrelay
