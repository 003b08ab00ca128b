// Where the system has no lookup that can be given up (or the build is under the thread
// sanitizer, which glibc's cannot run under), the lookup is made in full when it is started:
// it waits as long as the system resolver does, and a Release that lands meanwhile waits too.
#include <netdb.h>

#include <string>

#include "plugin/lookup/lookup.h"

namespace deckrelay::lookup {

struct Lookup {
  bool found = false;
  sockaddr_in addr{};
};

Lookup* start(const std::string& name, std::int32_t port) {
  const std::string service = std::to_string(port);
  auto* l = new Lookup;
  const addrinfo hints = stream_hints();
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) == 0) {
    l->found = take_first(list, l->addr);
    ::freeaddrinfo(list);
  }
  return l;
}

bool ended(Lookup&) {
  return true;
}

void wait(Lookup&, std::chrono::milliseconds) {}

bool answer(Lookup& l, sockaddr_in& addr) {
  if (l.found) addr = l.addr;
  return l.found;
}

void cancel(Lookup&) {}

void release(Lookup* l) {
  delete l;
}

}  // namespace deckrelay::lookup
