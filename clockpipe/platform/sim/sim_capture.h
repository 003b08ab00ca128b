// What the simulated device "hears": every rendered block, written to a 32-bit float WAV file.
//
// The render thread hands blocks over through a single-producer, single-consumer ring of
// floats; a writer thread of its own moves them to the file. The header's sizes are patched
// after every write, so the file is a valid WAV at any moment, even when the process ends
// with _Exit and never calls finish().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace clockpipe::platform::sim {

class Capture {
 public:
  // Opens (truncates) `path`. False when the file cannot be created.
  bool open(const std::string& path, std::uint32_t channels, std::uint32_t rate);

  // Copies `count` floats into the hand-off ring, waiting while it is full (the caller is the
  // simulated device's own thread, never the program's render callback).
  void push(const float* samples, std::size_t count);

  // Writes what is still queued, finalises the header and closes the file.
  void finish();

  bool isOpen() const { return fd_ >= 0; }

  ~Capture();

 private:
  void writerLoop();
  void patchHeader();

  int fd_ = -1;
  std::uint32_t channels_ = 0;
  std::uint64_t dataBytes_ = 0;
  std::unique_ptr<float[]> ring_;
  std::size_t cap_ = 0;                 // a power of two
  std::atomic<std::uint64_t> head_{0};  // written by push
  std::atomic<std::uint64_t> tail_{0};  // written by the writer
  std::atomic<bool> finishing_{false};
  std::thread writer_;
};

}  // namespace clockpipe::platform::sim
