// The publishing thread's pause between passes. Windows' ordinary sleeps wake on the system
// timer's tick, 15.6 ms unless some program has asked for finer ones, which would stretch a
// 50 ms period to 62.5 ms; a high-resolution waitable timer (Windows 10 1803 and later) wakes
// on time without changing the tick for the whole system. Elsewhere, and where that timer
// cannot be had, it is the standard library's sleep.
#pragma once

#include <chrono>

namespace deckrelay {

// Owned by one thread.
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

  // Returns at `deadline` (at once when it has passed).
  void until(std::chrono::steady_clock::time_point deadline);

 private:
  [[maybe_unused]] void* timer_ = nullptr;  // the waitable timer on Windows
};

}  // namespace deckrelay
