// Windows: GetAddrInfoExW asked to answer through an event (overlapped), and given up with
// GetAddrInfoExCancel. Windows writes the answer into the lookup until it sets the event, also
// after a cancellation. No completion routine is given, so no code of the plug-in runs for a
// lookup.
//
// Both calls below are in ws2_32 since Windows 8; MinGW's headers leave them out.
#include <algorithm>
#include <climits>
#include <string>

#include "document/utf16.h"
#include "plugin/lookup/lookup.h"

extern "C" {
int WSAAPI GetAddrInfoExCancel(LPHANDLE lpHandle);
int WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED lpOverlapped);
}

namespace deckrelay::lookup {

struct Lookup {
  std::wstring name;
  std::wstring service;
  ADDRINFOEXW hints{};
  ADDRINFOEXW* result = nullptr;
  OVERLAPPED overlapped{};
  HANDLE cancel_handle = nullptr;
  // Answered within the call that started it; the event is then not necessarily set.
  bool answered_at_once = false;
};

Lookup* start(const std::string& name, std::int32_t port) {
  auto wide_name = utf16_of(name);
  auto wide_service = utf16_of(std::to_string(port));
  if (!wide_name || !wide_service) return nullptr;  // no valid name, nothing to ask
  auto* l = new Lookup{std::move(*wide_name), std::move(*wide_service)};
  l->hints.ai_family = AF_INET;
  l->hints.ai_socktype = SOCK_STREAM;
  l->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (l->overlapped.hEvent == nullptr) {
    release(l);
    return nullptr;
  }
  const int started =
      ::GetAddrInfoExW(l->name.c_str(), l->service.c_str(), NS_ALL, nullptr, &l->hints, &l->result,
                       nullptr, &l->overlapped, nullptr, &l->cancel_handle);
  if (started == NO_ERROR) {
    l->answered_at_once = true;
  } else if (started != WSA_IO_PENDING) {
    release(l);  // nothing was started
    return nullptr;
  }
  return l;
}

bool ended(Lookup& l) {
  return l.answered_at_once || ::WaitForSingleObject(l.overlapped.hEvent, 0) == WAIT_OBJECT_0;
}

void wait(Lookup& l, std::chrono::milliseconds limit) {
  // Returns as soon as the lookup ends, or after the limit.
  ::WaitForSingleObject(l.overlapped.hEvent,
                        static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INT_MAX)));
}

bool answer(Lookup& l, sockaddr_in& addr) {
  const bool succeeded =
      l.answered_at_once || GetAddrInfoExOverlappedResult(&l.overlapped) == NO_ERROR;
  return succeeded && take_first(l.result, addr);
}

void cancel(Lookup& l) {
  GetAddrInfoExCancel(&l.cancel_handle);
}

// Also for a lookup that never started.
void release(Lookup* l) {
  if (l->result != nullptr) ::FreeAddrInfoExW(l->result);
  if (l->overlapped.hEvent != nullptr) ::CloseHandle(l->overlapped.hEvent);
  delete l;
}

}  // namespace deckrelay::lookup
