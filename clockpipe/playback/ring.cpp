#include "playback/ring.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "playback/console.h"
#include "playback/options.h"

namespace clockpipe {
namespace {

constexpr std::size_t kChunkBytes = 16384;
constexpr std::int64_t kMinFrames = 1024;

unsigned char* chunkBuf = nullptr;  // chunkBytes(frame size) plus one frame

// Bytes one read may fill: 16 KiB, or one frame where a frame is larger, since a chunk that
// can't hold a whole frame never assembles one and the input would look ended.
std::size_t chunkBytes(std::size_t frameBytes) {
  return std::max(kChunkBytes, frameBytes);
}

// Only the end of input or a real error ends the input. A read that a signal interrupts is
// tried again, and a pipe that the application handed over non-blocking is waited on: taking
// either for the end would drop the rest of the stream and report it played.
ssize_t readSome(int fd, unsigned char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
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

std::string decimal(std::int64_t v) {
  return std::to_string(v);
}

}  // namespace

RingLock::RingLock() noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  inherits_ = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
              pthread_mutex_init(&m_, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  // A system without the protocol still gets a working lock, only without the lending.
  if (!inherits_) pthread_mutex_init(&m_, nullptr);
}

std::optional<std::int64_t> ringFrames(double sr, double ringMs) {
  const double frames = sr * ringMs / 1000.0;
  if (std::isnan(frames) || frames < static_cast<double>(kMinFrames + 1)) return kMinFrames;
  // 2^63 is the first double beyond the signed 64-bit range.
  if (frames >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(frames);
}

void createRing(std::int64_t channels, double sr, double ringMs) {
  const std::optional<std::int64_t> frames = ringFrames(sr, ringMs);
  if (!frames || *frames > std::numeric_limits<std::int64_t>::max() / channels) {
    fail("the ring is too large: " + formatRate(ringMs) + " ms at " + formatRate(sr) + " Hz for " +
         channelCount(channels));
  }
  const std::int64_t samples = *frames * channels;
  // calloc checks the byte count for overflow and hands out zeroed memory.
  void* ring = std::calloc(static_cast<std::size_t>(samples), sizeof(std::int16_t));
  const auto frameBytes = 2 * static_cast<std::size_t>(channels);
  void* chunk = std::malloc(chunkBytes(frameBytes) + frameBytes);
  if (ring == nullptr || chunk == nullptr) {
    std::free(ring);
    std::free(chunk);
    fail("can't allocate a ring of " + decimal(*frames) + " frames for " + channelCount(channels));
  }
  std::free(ringBuf);
  std::free(chunkBuf);
  ringBuf = static_cast<std::int16_t*>(ring);
  chunkBuf = static_cast<unsigned char*>(chunk);
  nSel = channels;
  ringCap = *frames;
  for (std::int64_t& c : counters) c = 0;
  done.store(false);
}

void readInput(int fd) {
  const auto frameBytes = static_cast<std::size_t>(2 * nSel);
  const std::size_t chunk = chunkBytes(frameBytes);
  std::size_t carry = 0;
  ssize_t got = readSome(fd, chunkBuf, chunk);
  while (got > 0) {
    const std::size_t total = carry + static_cast<std::size_t>(got);
    const std::size_t whole = total - total % frameBytes;
    std::size_t c = 0;
    while (c < whole) {
      std::unique_lock<RingLock> hold(lock);
      const std::int64_t space = ringCap - counters[buffered];
      if (space == 0) {
        hold.unlock();
        ::usleep(1000);
        continue;
      }
      const auto count =
          std::min<std::int64_t>(space, static_cast<std::int64_t>((whole - c) / frameBytes));
      // Whole frames are stored in runs up to the ring's end, so the wrap is tested once
      // per run and a run is one flat copy.
      const unsigned char* src = chunkBuf + c;
      std::int64_t w = counters[writePos];
      std::int64_t left = count;
      while (left > 0) {
        const std::int64_t run = std::min(left, ringCap - w);
        storeSamples(ringBuf + w * nSel, src, static_cast<std::size_t>(run * nSel));
        src += static_cast<std::size_t>(run) * frameBytes;
        w += run;
        if (w == ringCap) w = 0;
        left -= run;
      }
      counters[writePos] = w;
      counters[buffered] += count;
      hold.unlock();
      c += static_cast<std::size_t>(count) * frameBytes;
    }
    carry = total - whole;
    if (carry > 0) std::memmove(chunkBuf, chunkBuf + whole, carry);
    got = readSome(fd, chunkBuf + carry, chunk - carry);
  }
  done.store(true);
}

void startReader() {
  try {
    std::thread([] { readInput(STDIN_FILENO); }).detach();
  } catch (const std::exception&) {
    // The "ok " line is out: from here on a failure is an "err " line, not a crash.
    (void)statusLine("err can't start the input reader");
    endProcess(1);
  }
}

}  // namespace clockpipe
