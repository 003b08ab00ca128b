// The sample ring between the input reader and the render callback, and the reader itself.
//
// Three threads meet here and none of them ever waits for another: the reader (the one
// producer) stores frames, the device's render thread (the one consumer) takes them, and the
// watchdog reads the counts. The two sides share only running totals (frames stored, frames
// taken) as atomics with release and acquire; each keeps its own position in the ring. So
// render never takes a lock and never waits, as JACK's own clients never do: it copies what
// is there and counts an underrun for what is not. The reader sleeps on an event while the
// ring is full, and render posts it only when the reader is waiting and enough has been
// taken for a read to fit, so a full ring costs no wake-ups.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "playback/wake_event.h"

namespace clockpipe {

class SampleRing {
 public:
  // What the watchdog reports and decides on, all as of one moment.
  struct Counts {
    std::int64_t buffered = 0;   // frames stored and not yet taken
    std::int64_t played = 0;     // frames taken since start
    std::int64_t underruns = 0;  // render calls short of frames, counted once anything played
    std::int64_t calls = 0;      // render calls that had an output buffer
  };

  // Frames ready for the consumer, oldest first: a run from the read position up to the
  // ring's end, then a run from the ring's start. `channels` samples a frame.
  struct Readable {
    const std::int16_t* run = nullptr;
    std::int64_t runFrames = 0;
    const std::int16_t* wrapped = nullptr;
    std::int64_t wrappedFrames = 0;
    std::int64_t frames() const noexcept { return runFrames + wrappedFrames; }
  };

  // A ring of `capacity` frames of `channels` samples, all zero, its counts zero. Nothing when
  // the memory can't be had.
  static std::unique_ptr<SampleRing> make(std::int64_t channels, std::int64_t capacity);

  // The ring for `channels` columns at `sr` Hz and `ringMs` milliseconds (ringFrames). A ring
  // too large to count or to allocate ends the process through `fail`.
  static std::unique_ptr<SampleRing> create(std::int64_t channels, double sr, double ringMs);

  ~SampleRing();
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  std::int64_t channels() const noexcept { return channels_; }
  std::int64_t capacity() const noexcept { return capacity_; }

  // ---- Producer: one thread at a time, the reader's once playback runs ----------------------

  // Stores up to `frames` whole frames of little-endian samples from `wire`, as many as there
  // is room for, without waiting. Returns how many it stored.
  std::int64_t store(const unsigned char* wire, std::int64_t frames) noexcept;

  // Sleeps until render has freed room for a read again (at least one chunk's worth of
  // frames, a quarter of the ring where that is more, half of it at most). Called with the
  // ring full; returns at once when room came in the meantime.
  void waitForRoom() noexcept;

  // The input has ended: nothing more will be stored. Everything stored before is visible to
  // whoever sees `ended`.
  void finish() noexcept;

  // The reader loop over descriptor `fd`: moves whole frames into the ring until end of input
  // or a read error, waiting for room while the ring is full, then calls `finish`.
  void readInput(int fd);

  // ---- Consumer: one thread at a time, the device's real-time thread once playback runs ------

  // The frames ready to be taken, at most `frames`. Real-time safe: reads two atomics.
  Readable readable(std::int64_t frames) const noexcept;

  // Ends one render call that asked for `asked` frames and took the first `taken` of what
  // `readable` gave: frees them, counts the call and an underrun when it was short after
  // anything had played, and wakes the reader when it waits and a read fits. Real-time safe:
  // a post at most, never a wait.
  void endCall(std::int64_t asked, std::int64_t taken) noexcept;

  // ---- Observer: any thread ------------------------------------------------------------------

  // Whether `finish` has been called. Read before `counts`, true with `buffered` 0 means
  // everything ever stored has been taken.
  bool ended() const noexcept { return done_.load(std::memory_order_acquire); }

  // The counts of one moment. The consumer never waits for this; the caller retries the
  // moment a render call ends in the middle of the copy.
  Counts counts() const noexcept;

 private:
  SampleRing(std::int64_t channels, std::int64_t capacity, std::int16_t* samples,
             unsigned char* chunk, std::size_t chunkBytes);
  std::int64_t roomFor(std::int64_t taken) const noexcept { return capacity_ - (stored_ - taken); }

  const std::int64_t channels_;
  const std::int64_t capacity_;
  std::int16_t* const samples_;  // capacity_ × channels_, frame f at f × channels_
  unsigned char* const chunk_;   // the reader's buffer: chunkBytes_ plus one frame
  const std::size_t chunkBytes_;
  const std::int64_t wakeRoom_;  // frames render must have freed before it wakes the reader

  // The producer's own.
  std::int64_t writePos_ = 0;
  std::int64_t stored_ = 0;

  // The consumer's own.
  std::int64_t readPos_ = 0;
  std::int64_t played_ = 0;

  // Written by the producer. Each side's atomics on a cache line of its own, so that one
  // side's stores don't keep taking the line from the other.
  alignas(64) std::atomic<std::int64_t> written_{0};
  std::atomic<bool> done_{false};

  // Written by the consumer. `taken_`, `underruns_` and `calls_` are published together
  // under `version_`, odd while a render call updates them (a sequence lock: the writer
  // never waits, a reader that saw it change reads again).
  alignas(64) std::atomic<std::uint64_t> version_{0};
  std::atomic<std::int64_t> taken_{0};
  std::atomic<std::int64_t> underruns_{0};
  std::atomic<std::int64_t> calls_{0};

  // Set by the reader before it sleeps, cleared by whoever wakes it.
  alignas(64) std::atomic<bool> readerWaiting_{false};
  WakeEvent room_;
};

// Frames the ring holds for `sr` Hz and `ringMs` milliseconds: at least 1024; nothing when
// the count doesn't fit a signed 64-bit integer.
std::optional<std::int64_t> ringFrames(double sr, double ringMs);

// Starts the reader thread on standard input, filling `ring`. It is never joined; the ring
// outlives it.
void startReader(SampleRing& ring);

}  // namespace clockpipe
