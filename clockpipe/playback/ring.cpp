#include "playback/ring.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>

#include "common/console.h"
#include "common/options.h"
#include "platform/fd_io.h"

namespace clockpipe {
namespace {

constexpr std::size_t kChunkBytes = 16384;
constexpr std::int64_t kMinFrames = 1024;

// Bytes one read may fill: 16 KiB, or one frame where a frame is larger, since a chunk that
// can't hold a whole frame never assembles one and the input would look ended.
std::size_t chunkBytes(std::size_t frameBytes) {
  return std::max(kChunkBytes, frameBytes);
}

// Little-endian 16-bit samples from the wire into the ring, whatever this processor's order.
void storeSamples(std::int16_t* dst, const unsigned char* src, std::size_t samples) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, src, samples * sizeof(std::int16_t));
  } else {
    for (std::size_t k = 0; k < samples; ++k) {
      dst[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(src[2 * k]) |
                                         static_cast<std::uint16_t>(src[2 * k + 1] << 8));
    }
  }
}

std::string channelCount(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " channel" : " channels");
}

}  // namespace

std::optional<std::int64_t> ringFrames(double sr, double ringMs) {
  const double frames = sr * ringMs / 1000.0;
  if (std::isnan(frames) || frames < static_cast<double>(kMinFrames + 1)) return kMinFrames;
  // 2^63 is the first double beyond the signed 64-bit range.
  if (frames >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(frames);
}

SampleRing::SampleRing(std::int64_t channels, std::int64_t capacity, std::int16_t* samples,
                       unsigned char* chunk, std::size_t chunkBytes)
    : channels_(channels),
      capacity_(capacity),
      samples_(samples),
      chunk_(chunk),
      chunkBytes_(chunkBytes),
      // A chunk's frames at least, so that the rest of the chunk in hand always fits; a quarter
      // of the ring where that is more, so that a large ring wakes the reader a few times a
      // second and not once per chunk; half the ring at most, so that a small one is refilled
      // while half of it still plays.
      wakeRoom_(std::max<std::int64_t>(
          1,
          std::min(std::max(static_cast<std::int64_t>(chunkBytes) / (2 * channels), capacity / 4),
                   capacity / 2))) {}

SampleRing::~SampleRing() {
  std::free(samples_);
  std::free(chunk_);
}

std::unique_ptr<SampleRing> SampleRing::make(std::int64_t channels, std::int64_t capacity) {
  if (channels < 1 || capacity < 1 ||
      capacity > std::numeric_limits<std::int64_t>::max() / channels)
    return nullptr;
  // calloc checks the byte count for overflow and hands out zeroed memory.
  void* samples = std::calloc(static_cast<std::size_t>(capacity * channels), sizeof(std::int16_t));
  const auto frameBytes = 2 * static_cast<std::size_t>(channels);
  const std::size_t chunk = chunkBytes(frameBytes);
  void* chunkBuf = std::malloc(chunk + frameBytes);
  SampleRing* ring = nullptr;
  if (samples != nullptr && chunkBuf != nullptr) {
    ring = new (std::nothrow) SampleRing(channels, capacity, static_cast<std::int16_t*>(samples),
                                         static_cast<unsigned char*>(chunkBuf), chunk);
  }
  if (ring == nullptr) {
    std::free(samples);
    std::free(chunkBuf);
  }
  return std::unique_ptr<SampleRing>(ring);
}

std::unique_ptr<SampleRing> SampleRing::create(std::int64_t channels, double sr, double ringMs) {
  const std::optional<std::int64_t> frames = ringFrames(sr, ringMs);
  if (!frames || *frames > std::numeric_limits<std::int64_t>::max() / channels) {
    fail("the ring is too large: " + formatRate(ringMs) + " ms at " + formatRate(sr) + " Hz for " +
         channelCount(channels));
  }
  std::unique_ptr<SampleRing> ring = make(channels, *frames);
  if (!ring) {
    fail("can't allocate a ring of " + std::to_string(*frames) + " frames for " +
         channelCount(channels));
  }
  return ring;
}

// ---- Producer -------------------------------------------------------------------------------

std::int64_t SampleRing::store(const unsigned char* wire, std::int64_t frames) noexcept {
  // Acquire: render has finished reading the frames it freed before they are overwritten.
  const std::int64_t count = std::min(frames, roomFor(taken_.load(std::memory_order_acquire)));
  if (count <= 0) return 0;
  // Whole frames in runs up to the ring's end: the wrap is tested once per run and a run is
  // one flat copy.
  const auto frameBytes = 2 * static_cast<std::size_t>(channels_);
  std::int64_t w = writePos_;
  for (std::int64_t left = count; left > 0;) {
    const std::int64_t run = std::min(left, capacity_ - w);
    storeSamples(samples_ + w * channels_, wire, static_cast<std::size_t>(run * channels_));
    wire += static_cast<std::size_t>(run) * frameBytes;
    w += run;
    if (w == capacity_) w = 0;
    left -= run;
  }
  writePos_ = w;
  stored_ += count;
  // Release: the samples are in place before render can see them counted.
  written_.store(stored_, std::memory_order_release);
  return count;
}

void SampleRing::waitForRoom() noexcept {
  // The flag and render's total are one of the two halves of a handshake (render stores its
  // total, then looks at the flag): in one order of all four, either render sees the flag or
  // this sees the new total, so a wake-up is never lost.
  readerWaiting_.store(true, std::memory_order_seq_cst);
  if (roomFor(taken_.load(std::memory_order_seq_cst)) >= wakeRoom_) {
    // Room came in the meantime. If render cleared the flag first, its post is under way:
    // take it, or the next wait would return before there is room.
    if (!readerWaiting_.exchange(false, std::memory_order_seq_cst)) room_.wait();
    return;
  }
  // Render clears the flag and posts once the room is there; only this thread takes room
  // away, so it is still there on waking.
  room_.wait();
}

void SampleRing::finish() noexcept {
  done_.store(true, std::memory_order_release);
}

void SampleRing::readInput(int fd) {
  const auto frameBytes = static_cast<std::size_t>(2 * channels_);
  std::size_t carry = 0;
  ssize_t got = platform::readSome(fd, chunk_, chunkBytes_);
  while (got > 0) {
    const std::size_t total = carry + static_cast<std::size_t>(got);
    const std::size_t whole = total - total % frameBytes;
    const unsigned char* at = chunk_;
    for (auto left = static_cast<std::int64_t>(whole / frameBytes); left > 0;) {
      const std::int64_t n = store(at, left);
      if (n == 0) {
        waitForRoom();
        continue;
      }
      at += static_cast<std::size_t>(n) * frameBytes;
      left -= n;
    }
    carry = total - whole;
    if (carry > 0) std::memmove(chunk_, chunk_ + whole, carry);
    got = platform::readSome(fd, chunk_ + carry, chunkBytes_ - carry);
  }
  finish();
}

void startReader(SampleRing& ring) {
  try {
    std::thread([&ring] { ring.readInput(STDIN_FILENO); }).detach();
  } catch (const std::exception&) {
    // The "ok " line is out: from here on a failure is an "err " line, not a crash.
    (void)statusLine("err can't start the input reader");
    endProcess(1);
  }
}

// ---- Consumer -------------------------------------------------------------------------------

// Runs on the device's real-time thread.
SampleRing::Readable SampleRing::readable(std::int64_t frames) const noexcept {
  // Acquire: the samples of every frame counted here are in place.
  const std::int64_t have = written_.load(std::memory_order_acquire) - played_;
  const std::int64_t n = std::max<std::int64_t>(0, std::min(have, frames));
  Readable r;
  r.run = samples_ + readPos_ * channels_;
  r.runFrames = std::min(n, capacity_ - readPos_);
  r.wrapped = samples_;
  r.wrappedFrames = n - r.runFrames;
  return r;
}

// Runs on the device's real-time thread.
void SampleRing::endCall(std::int64_t asked, std::int64_t taken) noexcept {
  readPos_ += taken;
  if (readPos_ >= capacity_) readPos_ -= capacity_;
  played_ += taken;
  const std::int64_t underruns =
      underruns_.load(std::memory_order_relaxed) + (taken < asked && played_ > 0 ? 1 : 0);
  const std::uint64_t v = version_.load(std::memory_order_relaxed);
  version_.store(v + 1, std::memory_order_relaxed);
  // Each store a release: a watchdog that sees one of the new values also sees the odd
  // version, and reads again.
  taken_.store(played_, std::memory_order_seq_cst);
  underruns_.store(underruns, std::memory_order_release);
  calls_.store(calls_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  version_.store(v + 2, std::memory_order_release);

  // The other half of the handshake in waitForRoom: the total is stored, now the flag.
  if (readerWaiting_.load(std::memory_order_seq_cst)) {
    // The reader stores nothing while it waits: its total is final here.
    const std::int64_t room = capacity_ - (written_.load(std::memory_order_acquire) - played_);
    if (room >= wakeRoom_ && readerWaiting_.exchange(false, std::memory_order_seq_cst)) {
      room_.post();
    }
  }
}

// ---- Observer -------------------------------------------------------------------------------

SampleRing::Counts SampleRing::counts() const noexcept {
  Counts c;
  for (;;) {
    const std::uint64_t before = version_.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      c.played = taken_.load(std::memory_order_acquire);
      c.underruns = underruns_.load(std::memory_order_acquire);
      c.calls = calls_.load(std::memory_order_acquire);
      if (version_.load(std::memory_order_relaxed) == before) break;
    }
    // A render call is halfway through its few stores; it never waits, so this is short.
    std::this_thread::yield();
  }
  // Read after the played total, so never below it; exact once the input has ended.
  c.buffered = std::min(capacity_, written_.load(std::memory_order_acquire) - c.played);
  return c;
}

}  // namespace clockpipe
