#include "platform/sim/sim_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace clockpipe::platform::sim {
namespace {

constexpr std::size_t kHeaderBytes = 58;
constexpr std::size_t kRiffSizeAt = 4;
constexpr std::size_t kFactFramesAt = 46;
constexpr std::size_t kDataSizeAt = 54;

void putU16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void putU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool writeAllAt(int fd, const void* data, std::size_t size, off_t at) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

std::uint32_t clampU32(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace

bool Capture::open(const std::string& path, std::uint32_t channels, std::uint32_t rate) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  channels_ = channels;

  // IEEE float WAV: an 18-byte fmt chunk and a fact chunk, as readers of non-PCM WAV expect.
  unsigned char h[kHeaderBytes] = {};
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  putU32(h + 16, 18);
  putU16(h + 20, 3);
  putU16(h + 22, channels);
  putU32(h + 24, rate);
  putU32(h + 28, rate * channels * 4);
  putU16(h + 32, channels * 4);
  putU16(h + 34, 32);
  putU16(h + 36, 0);
  std::memcpy(h + 38, "fact", 4);
  putU32(h + 42, 4);
  std::memcpy(h + 50, "data", 4);
  writeAllAt(fd_, h, sizeof h, 0);
  patchHeader();

  // About four seconds of audio, so that a writer held up by the disk never stalls a paced
  // device; a free-running device simply waits for the writer.
  std::size_t want = std::max<std::size_t>(std::size_t(rate) * channels * 4, 1 << 16);
  cap_ = 1;
  while (cap_ < want) cap_ <<= 1;
  ring_ = std::make_unique<float[]>(cap_);
  writer_ = std::thread([this] { writerLoop(); });
  return true;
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
    for (std::size_t i = 0; i < n; ++i) ring_[(head + i) & (cap_ - 1)] = samples[i];
    head_.store(head + n, std::memory_order_release);
    samples += n;
    count -= n;
  }
}

void Capture::writerLoop() {
  std::vector<float> chunk(1 << 15);
  for (;;) {
    const bool last = finishing_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    if (head == tail) {
      if (last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(head - tail), chunk.size());
    for (std::size_t i = 0; i < n; ++i) chunk[i] = ring_[(tail + i) & (cap_ - 1)];
    tail_.store(tail + n, std::memory_order_release);
    // Samples are stored little-endian, which is this machine's order.
    if (writeAllAt(fd_, chunk.data(), n * sizeof(float),
                   static_cast<off_t>(kHeaderBytes + dataBytes_))) {
      dataBytes_ += n * sizeof(float);
      patchHeader();
    }
  }
}

void Capture::patchHeader() {
  unsigned char v[4];
  putU32(v, clampU32(dataBytes_ + kHeaderBytes - 8));
  writeAllAt(fd_, v, 4, kRiffSizeAt);
  putU32(v, clampU32(channels_ == 0 ? 0 : dataBytes_ / (4ull * channels_)));
  writeAllAt(fd_, v, 4, kFactFramesAt);
  putU32(v, clampU32(dataBytes_));
  writeAllAt(fd_, v, 4, kDataSizeAt);
}

void Capture::finish() {
  if (fd_ < 0) return;
  finishing_.store(true, std::memory_order_release);
  if (writer_.joinable()) writer_.join();
  ::close(fd_);
  fd_ = -1;
}

Capture::~Capture() {
  finish();
}

}  // namespace clockpipe::platform::sim
