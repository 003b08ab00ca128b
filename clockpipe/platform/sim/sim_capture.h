// What the simulated device "hears": every rendered block, written to a 32-bit float WAV file
// (docs/sim-machine.md, "Capture file").
//
// The device's thread hands blocks over through a single-producer, single-consumer ring of
// floats; a writer thread of the machine writes them to the file in order, one write after
// the other, so that any file works, a FIFO included. Where the file can be written at an
// offset (a regular file), the header's sizes are brought up to date after every write, so
// the file is a valid WAV at any moment, even when the process ends with _Exit and never
// calls finish(); past 4 GiB the header turns into RF64's. Where it can't (a FIFO, a
// terminal), the header goes out first with the sizes of a stream of unknown length.
//
// Every failure to create or write the file ends the process with the machine's fatal line:
// a capture that silently lost audio would make the tests that read it lie.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace clockpipe::platform::sim {

// Bytes before the first sample: RIFF or RF64 head, ds64 (or the JUNK that keeps its place),
// fmt, fact and the data chunk's head.
constexpr std::size_t kCaptureHeaderBytes = 94;

// The header for `channels` × 32-bit float at `rate` Hz over `dataBytes` of samples; nothing
// for a stream whose length is unknown (every size then reads as the largest value). Up to
// 4 GiB the file is plain RIFF with a JUNK chunk; beyond, RF64 with the sizes in ds64.
std::array<unsigned char, kCaptureHeaderBytes> captureHeader(
    std::uint16_t channels, std::uint32_t rate, std::optional<std::uint64_t> dataBytes);

// The most channels of 32-bit floats a WAV frame holds (its block size is 16 bits).
constexpr std::uint32_t kCaptureMaxChannels = 0xFFFF / 4;

class Capture {
 public:
  // Opens (truncates) `path` and writes the header; a FIFO waits here for its reader. Ends
  // the process with the fatal line when that fails or `channels` is more than a WAV holds.
  void open(const std::string& path, std::uint32_t channels, double rate);

  // Copies `count` floats into the hand-off ring, waiting while it is full (the caller is the
  // simulated device's own thread, never the program's render callback).
  void push(const float* samples, std::size_t count);

  // Writes what is still queued, finalises the header and closes the file.
  void finish();

  bool isOpen() const { return fd_ >= 0; }

  ~Capture();

 private:
  void writerLoop();
  void writeHeader();
  [[noreturn]] void writeFailed(int error);

  int fd_ = -1;
  std::string path_;
  bool seekable_ = false;
  std::uint16_t channels_ = 0;
  std::uint32_t rate_ = 0;
  std::uint64_t dataBytes_ = 0;
  std::unique_ptr<float[]> ring_;
  std::size_t cap_ = 0;                 // a power of two
  std::atomic<std::uint64_t> head_{0};  // written by push
  std::atomic<std::uint64_t> tail_{0};  // written by the writer
  std::atomic<bool> finishing_{false};
  std::thread writer_;
};

}  // namespace clockpipe::platform::sim
