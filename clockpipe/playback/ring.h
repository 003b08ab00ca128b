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
// The program's one lock. Holds are short (one chunk copy, one block, four counters), so a
// waiter spins briefly before it sleeps where the C library offers that: a render call that
// meets the reader mid-copy then waits about as long as the copy, not for a wake-up.
class RingLock {
 public:
  RingLock() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#if defined(__GLIBC__)
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  RingLock(const RingLock&) = delete;
  RingLock& operator=(const RingLock&) = delete;
  void lock() noexcept {
    pthread_mutex_lock(&m_);
  }
  void unlock() noexcept {
    pthread_mutex_unlock(&m_);
  }

 private:
  pthread_mutex_t m_;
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
