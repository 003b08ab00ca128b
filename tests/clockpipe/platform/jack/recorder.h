// A JACK client with audio inputs that keeps everything that reaches them, for a test to
// play into: it is the device clockpipe is told to use. Its inputs are "NAME:in_1" and on.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "jack_server.h"

namespace jacktest {

class Recorder {
 public:
  Recorder(const JackServer& server, const std::string& name, unsigned channels,
           double seconds = 30);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Leaves the server, as a program that quits does; what was recorded stays.
  void leave();
  // Frames recorded so far (recording stops when the room for `seconds` is full).
  std::size_t frames() const { return frames_.load(std::memory_order_acquire); }
  // Periods the server reported as overrun (a client late in its graph) while we were in it.
  int xruns() const { return xruns_.load(); }
  // Channel c (from 0) as recorded so far.
  std::vector<float> channel(unsigned c) const;
  // Everything recorded so far as a 32-bit float WAV file.
  void writeWav(const std::string& path) const;

 private:
  static int process(jack_nframes_t n, void* arg);
  static int xrun(void* arg);

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> ports_;
  std::vector<std::vector<float>> data_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<int> xruns_{0};
};

}  // namespace jacktest
