// macOS: the system's DNS service (in libSystem), whose query is answered on a socket that is
// polled here in slices, and cancelled at once by deallocating it. Its answers are handed over
// only inside DNSServiceProcessResult, on the calling thread, so nothing runs on behalf of a
// lookup once it is deallocated. Declared here, as the few calls used are all that is needed
// of dns_sd.h.
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "plugin/lookup/lookup.h"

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

namespace deckrelay::lookup {

struct Lookup {
  std::int32_t port = 0;
  DNSServiceRef ref = nullptr;
  bool ended = false;  // an address came, the query failed, or it was cancelled
  bool found = false;
  sockaddr_in addr{};
};

namespace {

constexpr DNSServiceProtocol ipv4_only = 1;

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

}  // namespace

Lookup* start(const std::string& name, std::int32_t port) {
  auto* l = new Lookup{port};
  if (DNSServiceGetAddrInfo(&l->ref, 0, 0, ipv4_only, name.c_str(), on_reply, l) != 0) {
    delete l;  // nothing was started
    return nullptr;
  }
  return l;
}

bool ended(Lookup& l) {
  return l.ended;
}

void wait(Lookup& l, std::chrono::milliseconds limit) {
  const int fd = DNSServiceRefSockFD(l.ref);
  if (fd < 0) {
    l.ended = true;  // no answer can come
    return;
  }
  pollfd p{fd, POLLIN, 0};
  const int ready =
      ::poll(&p, 1, static_cast<int>(std::clamp<long long>(limit.count(), 0, INT_MAX)));
  if (ready > 0 && DNSServiceProcessResult(l.ref) != 0) l.ended = true;
}

bool answer(Lookup& l, sockaddr_in& addr) {
  if (!l.found) return false;
  addr = l.addr;
  addr.sin_port = htons(static_cast<std::uint16_t>(l.port));
  return true;
}

void cancel(Lookup& l) {
  DNSServiceRefDeallocate(l.ref);
  l.ref = nullptr;
  l.ended = true;
}

void release(Lookup* l) {
  if (l->ref != nullptr) DNSServiceRefDeallocate(l->ref);
  delete l;
}

}  // namespace deckrelay::lookup
