/*
 * Captures what a JACK graph delivers, as audio or as MIDI, into memory set aside before the
 * client is activated. In both classes the process callback is the sole writer: it copies a
 * period's data behind what is already there, then publishes the new total with a release store.
 * Readers on the test's thread load that total with acquire and touch nothing beyond it, so they
 * need no lock and may run while recording goes on. Closing the client ends the callbacks but
 * leaves the buffers readable.
 */
#include "recorder.h"

#include <jack/midiport.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace jacktest {
namespace {

// Runs on JACK's process thread too: reading the clock waits on nothing.
std::int64_t nowNs() {
  timespec t{};
  // The monotonic clock does not jump when the wall time is set, so differences between two
  // readings stay true durations.
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

Recorder::Recorder(const JackServer& server, const std::string& name, unsigned channels,
                   double seconds) {
  client_ = server.open(name);
  if (client_ == nullptr) throw std::runtime_error("the recorder cannot join the server");
  // Frames of room per channel: 30 seconds at 48000 Hz make 1440000. Filling the vectors here
  // means the process thread never has to allocate.
  const auto room = static_cast<std::size_t>(seconds * jack_get_sample_rate(client_));
  for (unsigned c = 0; c < channels; ++c) {
    const std::string port = "in_" + std::to_string(c + 1);
    ports_.push_back(
        jack_port_register(client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    data_.emplace_back(room, 0.0f);
  }
  // JACK accepts callbacks only while the client is inactive, so both are set before
  // jack_activate, as are the buffers they write to.
  jack_set_process_callback(client_, &Recorder::process, this);
  jack_set_xrun_callback(client_, &Recorder::xrun, this);
  if (jack_activate(client_) != 0) throw std::runtime_error("the recorder cannot start");
}

Recorder::~Recorder() {
  leave();
}

void Recorder::leave() {
  if (client_ != nullptr) jack_client_close(client_);
  // Null makes a second call do nothing, so the destructor may follow an explicit leave().
  client_ = nullptr;
}

// Runs on JACK's process thread.
int Recorder::process(jack_nframes_t n, void* arg) {
  auto* r = static_cast<Recorder*>(arg);
  const std::size_t at = r->frames_.load(std::memory_order_relaxed);
  // Clamps the last period to the room left: with 1000 frames of room and 768 taken, a period of
  // 256 gives 232, and later ones give 0.
  const std::size_t take = std::min<std::size_t>(n, r->data_.front().size() - at);
  for (std::size_t c = 0; c < r->ports_.size(); ++c) {
    const auto* in = static_cast<const float*>(jack_port_get_buffer(r->ports_[c], n));
    std::memcpy(r->data_[c].data() + at, in, take * sizeof(float));
  }
  r->frames_.store(at + take, std::memory_order_release);
  const std::int64_t now = nowNs();
  const std::int64_t last = r->lastPeriodNs_.exchange(now);
  // Zero means no period has come yet, so the first one sets the starting point without counting
  // as a pause.
  if (last != 0 && now - last > r->longestPauseNs_.load()) r->longestPauseNs_.store(now - last);
  return 0;
}

std::chrono::milliseconds Recorder::longestPause() const {
  // A pause still going on counts as well: the server may hold us at this very moment.
  const std::int64_t last = lastPeriodNs_.load();
  const std::int64_t current = last != 0 ? nowNs() - last : 0;
  return std::chrono::milliseconds(std::max(longestPauseNs_.load(), current) / 1000000);
}

void Recorder::renameInput(unsigned c, const std::string& shortName) {
  if (jack_port_rename(client_, ports_.at(c), shortName.c_str()) != 0) {
    throw std::runtime_error("the recorder cannot rename its input");
  }
}

// Runs on a thread of libjack's.
int Recorder::xrun(void* arg) {
  static_cast<Recorder*>(arg)->xruns_.fetch_add(1);
  return 0;
}

std::vector<float> Recorder::channel(unsigned c) const {
  // The count is read once, so both ends of the copy agree even if another period arrives
  // meanwhile.
  const std::size_t n = frames();
  return std::vector<float>(data_.at(c).begin(), data_.at(c).begin() + std::ptrdiff_t(n));
}

void Recorder::writeWav(const std::string& path) const {
  const std::size_t n = frames();
  const auto chans = static_cast<std::uint16_t>(data_.size());
  const std::uint32_t rate = 48000;
  const auto dataBytes = static_cast<std::uint32_t>(n * chans * 4);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 bytes, so 36 of the 44 header bytes count. One second of
  // two channels is 384000 data bytes, giving 384036.
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(chans);
  u32(rate);
  u32(rate * chans * 4);
  u16(static_cast<std::uint16_t>(chans * 4));
  u16(32);
  out.write("data", 4);
  u32(dataBytes);
  // WAV wants samples interleaved by frame, while data_ holds one vector per channel.
  for (std::size_t f = 0; f < n; ++f) {
    for (const std::vector<float>& ch : data_) out.write(reinterpret_cast<const char*>(&ch[f]), 4);
  }
}

}  // namespace jacktest

namespace jacktest {

MidiSink::MidiSink(const JackServer& server, const std::string& name)
    : bytes_(kRoom * 64), ends_(kRoom) {
  client_ = server.open(name);
  if (client_ == nullptr) throw std::runtime_error("the MIDI sink cannot join the server");
  port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(client_, &MidiSink::process, this);
  if (port_ == nullptr || jack_activate(client_) != 0) {
    throw std::runtime_error("the MIDI sink cannot start");
  }
}

MidiSink::~MidiSink() {
  leave();
}

void MidiSink::leave() {
  if (client_ != nullptr) jack_client_close(client_);
  client_ = nullptr;
}

// Runs on JACK's process thread.
int MidiSink::process(jack_nframes_t n, void* arg) {
  auto* s = static_cast<MidiSink*>(arg);
  void* buffer = jack_port_get_buffer(s->port_, n);
  const std::uint32_t events = jack_midi_get_event_count(buffer);
  std::size_t count = s->count_.load(std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < events && count < kRoom; ++i) {
    jack_midi_event_t e;
    if (jack_midi_event_get(&e, buffer, i) != 0) continue;
    // An event is stored whole or not at all.
    if (s->used_ + e.size > s->bytes_.size()) break;
    std::memcpy(s->bytes_.data() + s->used_, e.buffer, e.size);
    s->used_ += e.size;
    // A 3-byte note followed by a 1-byte clock leaves 3 and 4 here; events() then cuts bytes 0 to
    // 3 and 3 to 4.
    s->ends_[count++] = s->used_;
  }
  s->count_.store(count, std::memory_order_release);
  return 0;
}

std::vector<std::vector<unsigned char>> MidiSink::events() const {
  std::vector<std::vector<unsigned char>> all;
  const std::size_t n = count();
  std::size_t begin = 0;
  for (std::size_t i = 0; i < n; ++i) {
    all.emplace_back(bytes_.begin() + std::ptrdiff_t(begin),
                     bytes_.begin() + std::ptrdiff_t(ends_[i]));
    begin = ends_[i];
  }
  return all;
}

}  // namespace jacktest
