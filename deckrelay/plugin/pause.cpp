/*
 * Blocks the caller until a steady-clock deadline, on Windows by arming one reused kernel timer
 * with the time left, and by sleep_until elsewhere or when that timer fails.
 */
#include "plugin/pause.h"

#include <thread>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Windows 10 1803; older headers leave it out.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
#endif

namespace deckrelay {

#if defined(_WIN32)

// Null when the system refuses such a timer; until() then sleeps the ordinary way. Without the
// manual-reset flag, a finished wait resets the timer for the next call.
Pause::Pause()
    : timer_(::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                      TIMER_ALL_ACCESS)) {}

Pause::~Pause() {
  if (timer_ != nullptr) ::CloseHandle(timer_);
}

void Pause::until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  if (timer_ != nullptr) {
    // Relative due times are negative, in units of 100 ns.
    LARGE_INTEGER due{};
    // With 50 ms left this is -500,000; a positive value would mean an absolute date.
    due.QuadPart =
        -std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(left)
             .count();
    if (::SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) &&
        ::WaitForSingleObject(timer_, INFINITE) == WAIT_OBJECT_0) {
      return;
    }
  }
  // The deadline is absolute, so time spent on a failed timer attempt is not added to the pause.
  std::this_thread::sleep_until(deadline);
}

#else

Pause::Pause() = default;
Pause::~Pause() = default;

void Pause::until(std::chrono::steady_clock::time_point deadline) {
  std::this_thread::sleep_until(deadline);
}

#endif

}  // namespace deckrelay
