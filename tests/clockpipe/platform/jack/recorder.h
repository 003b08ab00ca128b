// A JACK client with audio inputs that keeps everything that reaches them, for a test to
// play into: it is the device clockpipe is told to use. Its inputs are "NAME:in_1" and on.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // The longest time between two of our periods since the last reset: how long the server
  // held every client of its graph (waiting for one that does not answer, say).
  std::chrono::milliseconds longestPause() const;
  void resetLongestPause() { longestPauseNs_.store(0); }
  // Renames input c (from 0) to `shortName`, as a host does when a track is renamed.
  void renameInput(unsigned c, const std::string& shortName);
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
  std::atomic<std::int64_t> lastPeriodNs_{0};
  std::atomic<std::int64_t> longestPauseNs_{0};
};

// A JACK client with one MIDI input, "NAME:in", that keeps every event reaching it, for bursts
// larger than a line reader of jack_midi_dump's output keeps up with.
class MidiSink {
 public:
  MidiSink(const JackServer& server, const std::string& name);
  ~MidiSink();
  MidiSink(const MidiSink&) = delete;
  MidiSink& operator=(const MidiSink&) = delete;

  // Leaves the server, as a program that quits does; what was received stays.
  void leave();
  std::size_t count() const { return count_.load(std::memory_order_acquire); }
  // Events received so far, each as its bytes.
  std::vector<std::vector<unsigned char>> events() const;

 private:
  static int process(jack_nframes_t n, void* arg);

  static constexpr std::size_t kRoom = 1 << 16;
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::vector<unsigned char> bytes_;  // every event's bytes, one after the other
  std::vector<std::size_t> ends_;     // where each event ends in bytes_
  std::atomic<std::size_t> count_{0};
  std::size_t used_ = 0;
};

}  // namespace jacktest
