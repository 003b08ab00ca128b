// glibc: getaddrinfo_a, whose lookups run on threads of the C library's own and can be given up
// with gai_cancel. No notification is asked for, so no code of the plug-in runs on those
// threads.
//
// The library's thread stores the result before it lets go of the request: it then takes the
// library's lock to wake those waiting in gai_suspend and to take the request off its queue.
// So a lookup is over only once gai_cancel, under that lock, no longer finds it, and until then
// it may not be freed. Nor is gai_suspend used for the wait: one that times out in that same
// moment sees the result stored, leaves its entry (on its own stack) in the request's list of
// waiters, and returns; the library's thread then writes through that entry into whatever the
// stack holds by then.
#include <netdb.h>

#include <string>
#include <thread>

#include "plugin/lookup/lookup.h"

// The thread sanitizer cannot follow the C library's lookup threads (they are started inside
// the library, unseen by it, and crash its allocator at their first allocation); its builds
// take the blocking lookup, and the race check runs this one under Valgrind's Helgrind instead.
#if defined(__SANITIZE_THREAD__)
#error "glibc's lookup threads crash the thread sanitizer: build blocking.cpp under it"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#error "glibc's lookup threads crash the thread sanitizer: build blocking.cpp under it"
#endif
#endif

namespace deckrelay::lookup {

// The library's thread writes into the request until the lookup ends.
struct Lookup {
  std::string name;
  std::string service;
  addrinfo hints = stream_hints();
  gaicb request{};
};

Lookup* start(const std::string& name, std::int32_t port) {
  auto* l = new Lookup{name, std::to_string(port)};
  l->request.ar_name = l->name.c_str();
  l->request.ar_service = l->service.c_str();
  l->request.ar_request = &l->hints;
  gaicb* list[] = {&l->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete l;  // never queued
    return nullptr;
  }
  return l;
}

// With the result stored, gai_cancel cancels nothing any more: it tells whether the library's
// thread still holds the request (EAI_NOTCANCELED) or has let it go (EAI_ALLDONE).
bool ended(Lookup& l) {
  return ::gai_error(&l.request) != EAI_INPROGRESS && ::gai_cancel(&l.request) == EAI_ALLDONE;
}

// An answer that comes meanwhile is taken up at the end of the wait, at most one slice late.
void wait(Lookup&, std::chrono::milliseconds limit) {
  std::this_thread::sleep_for(limit);
}

bool answer(Lookup& l, sockaddr_in& addr) {
  return ::gai_error(&l.request) == 0 && take_first(l.request.ar_result, addr);
}

// Not yet started: taken out of the queue, and ended. Under way: the library goes on writing
// into it until it has finished.
void cancel(Lookup& l) {
  ::gai_cancel(&l.request);
}

void release(Lookup* l) {
  if (::gai_error(&l->request) == 0 && l->request.ar_result != nullptr) {
    ::freeaddrinfo(l->request.ar_result);
  }
  delete l;
}

}  // namespace deckrelay::lookup
