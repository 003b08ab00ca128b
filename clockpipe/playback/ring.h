// The sample ring between the input reader and the render callback, and the reader itself.
//
// Three threads meet here: the reader (producer), the device's render thread (consumer) and
// the watchdog (observer). All of them take `lock`, the program's only lock, for one step at
// a time; `done` is the one value read without it.
#pragma once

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
inline std::mutex lock;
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
