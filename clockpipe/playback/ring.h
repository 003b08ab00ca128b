// The sample ring between the input reader and the render callback, and the reader itself.
//
// Three threads meet here: the reader (producer), the device's render thread (consumer) and
// the watchdog (observer). All of them take `lock`, the program's only lock, for one step at
// a time; `done` is the one value read without it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace clockpipe {

// Slots of `counters`.
enum CounterSlot : int { readPos = 0, writePos, buffered, played, underruns, calls };

inline std::int64_t nSel = 0;            // samples per frame, at least 1
inline std::int64_t ringCap = 0;         // capacity in frames, at least 1024
inline std::int16_t* ringBuf = nullptr;  // ringCap × nSel samples
inline std::int64_t counters[6] = {};

// The program's one lock, a POSIX mutex with priority inheritance (Linux and macOS both have
// it): while the reader or the watchdog holds it, a real-time render thread that waits for it
// lends them its priority, so it waits for one short hold (one chunk copy, one block, four
// counters) and never behind unrelated work of middling priority that would preempt a
// low-priority holder. Satisfies Lockable, for std::lock_guard and std::unique_lock.
class RingLock {
 public:
  RingLock() noexcept;
  RingLock(const RingLock&) = delete;
  RingLock& operator=(const RingLock&) = delete;
  // Tries a few times before it sleeps: a hold is shorter than a wake-up from the kernel,
  // which is where a waiter on a priority-inheriting mutex goes at once otherwise.
  void lock() noexcept {
    for (int i = 0; i < kSpins; ++i) {
      if (pthread_mutex_trylock(&m_) == 0) return;
      relax();
    }
    pthread_mutex_lock(&m_);
  }
  bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&m_); }
  // Whether the lock lends priority (false only where the system refused the protocol).
  bool inheritsPriority() const noexcept { return inherits_; }

 private:
  static constexpr int kSpins = 100;
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // Never destroyed: the lock lives until the process ends, and other threads may still hold
  // it then.
  pthread_mutex_t m_;
  bool inherits_ = false;
};

inline RingLock lock;
inline std::atomic<bool> done{false};

// Frames the ring holds for `sr` Hz and `ringMs` milliseconds: at least 1024; nothing when
// the count doesn't fit a signed 64-bit integer.
std::optional<std::int64_t> ringFrames(double sr, double ringMs);

// Creates the ring, its counters and the reader's chunk buffer for frames of `channels`
// samples. A ring too large to count or to allocate ends the process through `fail`.
// Called once by playback start-up (and by tests, on a quiet ring).
void createRing(std::int64_t channels, double sr, double ringMs);

// The reader loop over descriptor `fd`: moves whole frames into the ring until end of input,
// then sets `done`. Runs on the reader thread.
void readInput(int fd);

// Starts the reader thread on standard input. It is never joined.
void startReader();

}  // namespace clockpipe
