#include "platform/sim/sim_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/sim/description.h"

namespace clockpipe::platform::sim {
namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
constexpr std::uint64_t kUnknown64 = ~0ull;

// The hand-off ring: about four seconds of audio so that a writer held up by the disk never
// stalls a paced device, but never more than this, so that a device of thousands of channels
// does not claim gigabytes before it plays. A free-running device simply waits for the
// writer.
constexpr std::size_t kRingMinFloats = std::size_t(1) << 14;
constexpr std::size_t kRingMaxFloats = std::size_t(1) << 22;  // 16 MiB

void putU16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void putU32(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void putU64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// A chunk's four-letter name, without its terminating NUL.
void putTag(unsigned char* p, const char (&tag)[5]) {
  std::copy_n(tag, 4, p);
}

// A rate as the header's whole hertz: rounded, at least 1 (a WAV without a rate is refused by
// its readers), at most what 32 bits hold.
std::uint32_t wholeRate(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return 48000;
  return static_cast<std::uint32_t>(std::clamp(std::round(rate), 1.0, double(kMax32)));
}

// A reader of a FIFO that has gone, or a file size limit, must come back as a failed write
// to report, not as a signal that ends the process without a word. Both signals go to the
// thread that wrote: this holds them on the calling thread while it lives. A write that
// raised one fails, and its failure ends the process before they are let through again.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t quiet;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGPIPE);
    sigaddset(&quiet, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &quiet, &before_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

std::array<unsigned char, kCaptureHeaderBytes> captureHeader(
    std::uint16_t channels, std::uint32_t rate, std::optional<std::uint64_t> dataBytes) {
  std::array<unsigned char, kCaptureHeaderBytes> h{};
  unsigned char* p = h.data();
  const std::uint64_t frameBytes = 4ull * channels;
  const std::uint64_t riffBytes = dataBytes ? kCaptureHeaderBytes - 8 + *dataBytes : kUnknown64;
  const std::uint64_t frames = dataBytes ? (frameBytes ? *dataBytes / frameBytes : 0) : kUnknown64;
  const bool rf64 = !dataBytes || riffBytes > kMax32;

  putTag(p, rf64 ? "RF64" : "RIFF");
  putU32(p + 4, rf64 ? kMax32 : riffBytes);
  putTag(p + 8, "WAVE");
  // ds64 must be the first chunk of an RF64 file; a RIFF file keeps its place with JUNK, so
  // that growing past 4 GiB rewrites the header and never moves the samples.
  putTag(p + 12, rf64 ? "ds64" : "JUNK");
  putU32(p + 16, 28);
  if (rf64) {
    putU64(p + 20, riffBytes);
    putU64(p + 28, dataBytes ? *dataBytes : kUnknown64);
    putU64(p + 36, frames);
    putU32(p + 44, 0);  // no table of other chunk sizes
  }
  // IEEE float: an 18-byte fmt chunk and a fact chunk, as readers of non-PCM WAV expect.
  putTag(p + 48, "fmt ");
  putU32(p + 52, 18);
  putU16(p + 56, 3);
  putU16(p + 58, channels);
  putU32(p + 60, rate);
  putU32(p + 64, std::min<std::uint64_t>(std::uint64_t(rate) * frameBytes, kMax32));
  putU16(p + 68, static_cast<std::uint32_t>(frameBytes));
  putU16(p + 70, 32);
  putU16(p + 72, 0);
  putTag(p + 74, "fact");
  putU32(p + 78, 4);
  putU32(p + 82, rf64 ? kMax32 : frames);
  putTag(p + 86, "data");
  putU32(p + 90, rf64 ? kMax32 : *dataBytes);
  return h;
}

void Capture::open(const std::string& path, std::uint32_t channels, double rate) {
  path_ = path;
  if (channels == 0 || channels > kCaptureMaxChannels) {
    machineFailed("the capture file " + path + " can't hold " + std::to_string(channels) +
                  " channels: a WAV frame of 32-bit floats holds 1 to " +
                  std::to_string(kCaptureMaxChannels));
  }
  channels_ = static_cast<std::uint16_t>(channels);
  rate_ = wholeRate(rate);
  try {
    // About four seconds of audio within the bounds above. Not value-initialised: only what
    // the device writes is ever read.
    const std::size_t want =
        std::clamp<std::size_t>(std::size_t(rate_) * channels * 4, kRingMinFloats, kRingMaxFloats);
    cap_ = kRingMinFloats;
    while (cap_ < want) cap_ <<= 1;
    ring_ = std::make_unique_for_overwrite<float[]>(cap_);
  } catch (const std::bad_alloc&) {
    machineFailed("can't allocate the hand-off of the capture file " + path);
  }

  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    machineFailed("can't create the capture file " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  seekable_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  {
    // The header is written here, on the caller's thread: a file size limit below it must
    // come back as a failed write here too, as on the writer's thread.
    const SignalsHeld quiet;
    writeHeader();
  }
  // The samples follow the header; pwrite left the file's offset at the start.
  if (seekable_ && ::lseek(fd_, off_t(kCaptureHeaderBytes), SEEK_SET) < 0) writeFailed(errno);
  try {
    writer_ = std::thread([this] { writerLoop(); });
  } catch (const std::exception&) {
    machineFailed("can't start the writer of the capture file " + path);
  }
}

void Capture::push(const float* samples, std::size_t count) {
  if (fd_ < 0) return;
  while (count > 0) {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t space = cap_ - static_cast<std::size_t>(head - tail);
    if (space == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const std::size_t n = std::min(space, count);
    const std::size_t at = static_cast<std::size_t>(head) & (cap_ - 1);
    const std::size_t first = std::min(n, cap_ - at);
    std::memcpy(ring_.get() + at, samples, first * sizeof(float));
    std::memcpy(ring_.get(), samples + first, (n - first) * sizeof(float));
    head_.store(head + n, std::memory_order_release);
    samples += n;
    count -= n;
  }
}

void Capture::writerLoop() {
  // This thread only writes the capture: it holds the signals for good.
  const SignalsHeld quiet;

  for (;;) {
    const bool last = finishing_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    if (head == tail) {
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // Straight from the ring, up to its end; the rest on the next turn. Samples are stored
    // little-endian, which is this machine's order.
    const std::size_t at = static_cast<std::size_t>(tail) & (cap_ - 1);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(head - tail), cap_ - at);
    const auto* p = reinterpret_cast<const unsigned char*>(ring_.get() + at);
    std::size_t left = n * sizeof(float);
    while (left > 0) {
      const ssize_t w = ::write(fd_, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) writeFailed(w < 0 ? errno : ENOSPC);
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    tail_.store(tail + n, std::memory_order_release);
    dataBytes_ += n * sizeof(float);
    if (seekable_) writeHeader();
  }
}

void Capture::writeHeader() {
  const auto h = captureHeader(channels_, rate_,
                               seekable_ ? std::optional<std::uint64_t>(dataBytes_) : std::nullopt);
  std::size_t done = 0;
  while (done < h.size()) {
    // A regular file takes the header in place, without moving where the samples go; anything
    // else gets it once, as the first bytes of the stream.
    const ssize_t w = seekable_ ? ::pwrite(fd_, h.data() + done, h.size() - done, off_t(done))
                                : ::write(fd_, h.data() + done, h.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) writeFailed(w < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(w);
  }
}

void Capture::writeFailed(int error) {
  machineFailed("can't write the capture file " + path_ + ": " + std::strerror(error));
}

void Capture::finish() {
  if (fd_ < 0) return;
  finishing_.store(true, std::memory_order_release);
  if (writer_.joinable()) writer_.join();
  if (::close(fd_) != 0 && errno != EINTR) writeFailed(errno);
  fd_ = -1;
}

Capture::~Capture() {
  finish();
}

}  // namespace clockpipe::platform::sim
