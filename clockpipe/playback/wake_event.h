// A counting event on which one thread sleeps until another posts it: the input reader waits
// here for room in the ring, and the render callback posts once it has made that room.
//
// The kernel's own primitive, with nothing in user space that could make the poster wait:
// a futex on Linux, a Mach semaphore on macOS (what the system's audio clients signal from
// their real-time threads). Everywhere else a POSIX semaphore.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__APPLE__)
#include <mach/semaphore.h>
#elif !defined(__linux__)
#include <semaphore.h>
#endif

namespace clockpipe {

class WakeEvent {
 public:
  WakeEvent() noexcept;
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // One post lets one wait return, whether the wait comes before or after it. Safe on a
  // real-time thread: one system call, which never waits.
  void post() noexcept;

  // Sleeps until a post is there and takes it. Returns early on nothing else.
  void wait() noexcept;

 private:
#if defined(__linux__)
  std::atomic<std::uint32_t> posts_{0};
#elif defined(__APPLE__)
  semaphore_t sem_ = 0;
#else
  sem_t sem_;
#endif
};

}  // namespace clockpipe
