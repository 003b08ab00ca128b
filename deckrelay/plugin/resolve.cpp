#include "plugin/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace deckrelay {

namespace {

using Clock = std::chrono::steady_clock;

addrinfo stream_hints() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  return hints;
}

bool take_first(const addrinfo* list, sockaddr_in& addr) {
  if (list == nullptr || list->ai_family != AF_INET || list->ai_addr == nullptr ||
      list->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return false;
  }
  std::memcpy(&addr, list->ai_addr, sizeof(sockaddr_in));
  return true;
}

// A dotted address never needs the resolver, whose background machinery would only add a
// thread to the host's process.
bool resolve_numeric(const std::string& host, const std::string& service, sockaddr_in& addr) {
  addrinfo hints = stream_hints();
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
  const bool found = take_first(list, addr);
  ::freeaddrinfo(list);
  return found;
}

}  // namespace

// The thread sanitizer cannot follow the threads that the C library starts for its
// asynchronous resolver (they call into the sanitizer's allocator unannounced, and crash it),
// so a build under it resolves names with the blocking lookup below.
#if defined(__SANITIZE_THREAD__)
#define DECKRELAY_BLOCKING_LOOKUP 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DECKRELAY_BLOCKING_LOOKUP 1
#endif
#endif

#if defined(__GLIBC__) && !defined(DECKRELAY_BLOCKING_LOOKUP)

// One background lookup through the C library's asynchronous resolver. The library's own
// thread writes into it until the lookup ends, so it is freed only once gai_error says so; no
// code of the plug-in runs on that thread (no notification is asked for), so a lookup can
// outlive the plug-in object, and even the plug-in's code, without harm.
struct Lookup {
  std::string name;
  std::string service;
  addrinfo hints = stream_hints();
  gaicb request{};
};

namespace {

constexpr auto slice = std::chrono::milliseconds(10);

bool under_way(Lookup* l) {
  return ::gai_error(&l->request) == EAI_INPROGRESS;
}

// Only for a lookup that has ended.
void free_lookup(Lookup* l) {
  if (::gai_error(&l->request) == 0 && l->request.ar_result != nullptr) {
    ::freeaddrinfo(l->request.ar_result);
  }
  delete l;
}

// Lookups given up while the library was still working on them, kept until it has finished
// with them; whoever starts the next lookup, or the unloading of the plug-in, frees the ended
// ones.
struct Orphans {
  std::mutex mutex;
  std::vector<Lookup*> lookups;

  void add(Lookup* l) {
    std::lock_guard lock(mutex);
    lookups.push_back(l);
  }
  void reap() {
    std::lock_guard lock(mutex);
    std::erase_if(lookups, [](Lookup* l) {
      if (under_way(l)) return false;
      free_lookup(l);
      return true;
    });
  }
  ~Orphans() { reap(); }
} orphans;

void give_up(Lookup* l) {
  // Not yet started: taken out of the queue. Already ended: nothing to wait for. Under way:
  // the library is still writing into it.
  if (::gai_cancel(&l->request) == EAI_NOTCANCELED) {
#if defined(__SANITIZE_ADDRESS__)
    // The plug-in may be unloaded before the library has finished with the lookup, which then
    // stays allocated for good, on purpose.
    __lsan_ignore_object(l);
#endif
    try {
      orphans.add(l);
    } catch (...) {
      // Out of memory: the lookup stays allocated for good, which is still safe.
    }
  } else {
    free_lookup(l);
  }
}

}  // namespace

Resolver::~Resolver() {
  if (pending_ != nullptr) give_up(pending_);
}

bool Resolver::resolve(const std::string& host, std::int32_t port, sockaddr_in& addr,
                       const std::atomic<bool>& running, std::chrono::milliseconds limit) {
  const std::string service = std::to_string(port);
  if (resolve_numeric(host, service, addr)) return true;

  if (pending_ != nullptr && (pending_->name != host || pending_->service != service)) {
    give_up(pending_);
    pending_ = nullptr;
  }
  if (pending_ == nullptr) {
    orphans.reap();
    auto* l = new Lookup{host, service};
    l->request.ar_name = l->name.c_str();
    l->request.ar_service = l->service.c_str();
    l->request.ar_request = &l->hints;
    gaicb* list[] = {&l->request};
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
      delete l;  // never queued
      return false;
    }
    pending_ = l;
  }

  const auto deadline = Clock::now() + limit;
  while (under_way(pending_)) {
    const auto left = deadline - Clock::now();
    if (!running.load() || left <= Clock::duration::zero()) return false;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<Clock::duration>(left, slice));
    const timespec timeout{0, static_cast<long>(wait.count())};
    const gaicb* waiting[] = {&pending_->request};
    // Returns as soon as the lookup ends, or after the slice, or on a signal.
    ::gai_suspend(waiting, 1, &timeout);
  }
  const bool found =
      ::gai_error(&pending_->request) == 0 && take_first(pending_->request.ar_result, addr);
  free_lookup(pending_);
  pending_ = nullptr;
  return found;
}

#else

// Where the C library has no asynchronous resolver (or the build is under the thread
// sanitizer), the lookup blocks until the system resolver gives up. This is the place for the
// platform's own cancellable lookup (on macOS, DNSServiceGetAddrInfo, whose socket can be polled
// in slices beside `running`).
struct Lookup {};

Resolver::~Resolver() = default;

bool Resolver::resolve(const std::string& host, std::int32_t port, sockaddr_in& addr,
                       const std::atomic<bool>&, std::chrono::milliseconds) {
  const std::string service = std::to_string(port);
  if (resolve_numeric(host, service, addr)) return true;
  addrinfo hints = stream_hints();
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
  const bool found = take_first(list, addr);
  ::freeaddrinfo(list);
  return found;
}

#endif

}  // namespace deckrelay
