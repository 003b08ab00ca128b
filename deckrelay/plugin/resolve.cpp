#include "plugin/resolve.h"

#if defined(_WIN32)
#include "document/utf16.h"
#else
#include <netdb.h>
#include <sys/socket.h>
#endif
#if defined(__APPLE__)
#include <arpa/inet.h>
#include <poll.h>
#endif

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

// The list's first entry when it is an IPv4 address (addrinfo, or ADDRINFOEXW on Windows).
template <class Entry>
bool take_first(const Entry* list, sockaddr_in& addr) {
  if (list == nullptr || list->ai_family != AF_INET || list->ai_addr == nullptr ||
      static_cast<std::size_t>(list->ai_addrlen) < sizeof(sockaddr_in)) {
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

#elif defined(__APPLE__) && !defined(DECKRELAY_BLOCKING_LOOKUP)

// macOS: the system's DNS service (in libSystem), whose query is answered on a socket that is
// polled here in slices beside `running`, and cancelled at once by deallocating it. Its
// answers are handed over only inside DNSServiceProcessResult, on this thread, so nothing
// runs on behalf of a lookup once it is deallocated. Declared here, as the few calls used
// are all that is needed of dns_sd.h.
extern "C" {
typedef struct _DNSServiceRef_t* DNSServiceRef;
typedef std::uint32_t DNSServiceFlags;
typedef std::uint32_t DNSServiceProtocol;
typedef std::int32_t DNSServiceErrorType;
typedef void (*DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           std::uint32_t interfaceIndex,
                                           DNSServiceErrorType errorCode, const char* hostname,
                                           const struct sockaddr* address, std::uint32_t ttl,
                                           void* context);
DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          std::uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                          void* context);
int DNSServiceRefSockFD(DNSServiceRef sdRef);
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);
void DNSServiceRefDeallocate(DNSServiceRef sdRef);
}

struct Lookup {
  std::string name;
  std::string service;
  DNSServiceRef ref = nullptr;
  bool ended = false;  // an address came, or the query failed
  bool found = false;
  sockaddr_in addr{};
};

namespace {

constexpr DNSServiceProtocol ipv4_only = 1;
constexpr int slice_ms = 10;

void on_reply(DNSServiceRef, DNSServiceFlags, std::uint32_t, DNSServiceErrorType error, const char*,
              const struct sockaddr* address, std::uint32_t, void* context) {
  auto* l = static_cast<Lookup*>(context);
  if (l->ended) return;
  if (error != 0) {
    l->ended = true;
  } else if (address != nullptr && address->sa_family == AF_INET) {
    std::memcpy(&l->addr, address, sizeof l->addr);
    l->found = true;
    l->ended = true;
  }
}

void give_up(Lookup* l) {
  DNSServiceRefDeallocate(l->ref);
  delete l;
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
    auto* l = new Lookup{host, service};
    if (DNSServiceGetAddrInfo(&l->ref, 0, 0, ipv4_only, l->name.c_str(), on_reply, l) != 0) {
      delete l;  // nothing was started
      return false;
    }
    pending_ = l;
  }

  const auto deadline = Clock::now() + limit;
  const int fd = DNSServiceRefSockFD(pending_->ref);
  while (!pending_->ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!running.load() || left.count() <= 0 || fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), slice_ms)));
    if (ready > 0 && DNSServiceProcessResult(pending_->ref) != 0) pending_->ended = true;
  }
  const bool found = pending_->found;
  if (found) {
    addr = pending_->addr;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  give_up(pending_);
  pending_ = nullptr;
  return found;
}

#elif defined(_WIN32)

// Windows: GetAddrInfoExW asked to answer through an event (overlapped), waited for in slices
// beside `running`, and given up with GetAddrInfoExCancel. Windows writes the answer into the
// lookup until it sets the event, also after a cancellation, so a lookup given up while under
// way is kept until then. No code of the plug-in runs for it (no completion routine is given),
// so a lookup can outlive the plug-in object, and even the library, without harm.
//
// Both calls are in ws2_32 since Windows 8; MinGW's headers leave them out.
extern "C" {
int WSAAPI GetAddrInfoExCancel(LPHANDLE lpHandle);
int WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED lpOverlapped);
}

struct Lookup {
  std::string name;
  std::string service;
  std::wstring wide_name;
  std::wstring wide_service;
  ADDRINFOEXW hints{};
  ADDRINFOEXW* result = nullptr;
  OVERLAPPED overlapped{};
  HANDLE cancel_handle = nullptr;
};

namespace {

constexpr DWORD slice_ms = 10;

bool ended(Lookup* l) {
  return ::WaitForSingleObject(l->overlapped.hEvent, 0) == WAIT_OBJECT_0;
}

// Only for a lookup that has ended, or never started.
void free_lookup(Lookup* l) {
  if (l->result != nullptr) ::FreeAddrInfoExW(l->result);
  if (l->overlapped.hEvent != nullptr) ::CloseHandle(l->overlapped.hEvent);
  delete l;
}

// Lookups given up while Windows was still working on them, kept until it has finished with
// them; whoever starts the next lookup, or the unloading of the library, frees the ended ones.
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
      if (!ended(l)) return false;
      free_lookup(l);
      return true;
    });
  }
  ~Orphans() { reap(); }
} orphans;

void give_up(Lookup* l) {
  if (ended(l)) {
    free_lookup(l);
    return;
  }
  GetAddrInfoExCancel(&l->cancel_handle);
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
  const std::string service = std::to_string(port);
  if (resolve_numeric(host, service, addr)) return true;

  if (pending_ != nullptr && (pending_->name != host || pending_->service != service)) {
    give_up(pending_);
    pending_ = nullptr;
  }
  if (pending_ == nullptr) {
    orphans.reap();
    auto wide_name = utf16_of(host);
    auto wide_service = utf16_of(service);
    if (!wide_name || !wide_service) return false;  // no valid name, nothing to ask
    auto* l = new Lookup{host, service, std::move(*wide_name), std::move(*wide_service)};
    l->hints.ai_family = AF_INET;
    l->hints.ai_socktype = SOCK_STREAM;
    l->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (l->overlapped.hEvent == nullptr) {
      free_lookup(l);
      return false;
    }
    const int started =
        ::GetAddrInfoExW(l->wide_name.c_str(), l->wide_service.c_str(), NS_ALL, nullptr, &l->hints,
                         &l->result, nullptr, &l->overlapped, nullptr, &l->cancel_handle);
    if (started == NO_ERROR) {
      // Answered at once; the event is then not necessarily set.
      const bool found = take_first(l->result, addr);
      free_lookup(l);
      return found;
    }
    if (started != WSA_IO_PENDING) {
      free_lookup(l);  // nothing was started
      return false;
    }
    pending_ = l;
  }

  const auto deadline = Clock::now() + limit;
  while (!ended(pending_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!running.load() || left.count() <= 0) return false;
    // Returns as soon as the lookup ends, or after the slice.
    ::WaitForSingleObject(pending_->overlapped.hEvent,
                          static_cast<DWORD>(std::min<long long>(left.count(), slice_ms)));
  }
  const bool found = GetAddrInfoExOverlappedResult(&pending_->overlapped) == NO_ERROR &&
                     take_first(pending_->result, addr);
  free_lookup(pending_);
  pending_ = nullptr;
  return found;
}

#else

// Where the system has no lookup that can be given up (or the build is under the thread
// sanitizer), the lookup blocks until the system resolver gives up.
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
