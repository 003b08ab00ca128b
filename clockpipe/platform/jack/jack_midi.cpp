// The MIDI half: every client's MIDI input ports are destinations, and the client of our own
// writes each sent packet into its port one period after it arrived, at the same offset
// within the period, so the delay is constant and the spacing between lines is kept.
#include <jack/midiport.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/jack/jack.h"
#include "platform/jack/server.h"
#include "platform/spsc_queue.h"

namespace clockpipe::platform::jack {
namespace {

constexpr MIDIEndpointRef kFirstDestination = 0x4A4D0001;  // 'JM..'
constexpr MIDIClientRef kClient = 0x4A430001;              // 'JC..'
constexpr MIDIPortRef kPort = 0x4A500001;                  // 'JP..'

// One packet on its way to the process thread.
struct Outgoing {
  jack_nframes_t due;    // frame time at which it is written
  jack_nframes_t delay;  // the period it waits, from its arrival to `due`
  std::uint16_t length;
  std::uint8_t data[256];
};

// About five seconds of lines at 200 a second: far more than one period ever holds.
using Outbox = SpscQueue<Outgoing, 1024>;

struct Destination {
  std::string name;  // full port name, "client:port"
  std::string uuid;  // the server's identity of its client
};

// The client of our own with its one output port. Shared with the process thread: the
// queue, the counters and `port`, which is set before the client is activated.
struct Sender {
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  Outbox outbox;
  std::atomic<jack_nframes_t> period{0};
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> failedWrites{0};

  // Runs on JACK's process thread.
  static int process(jack_nframes_t frames, void* arg) {
    auto* s = static_cast<Sender*>(arg);
    void* buffer = jack_port_get_buffer(s->port, frames);
    jack_midi_clear_buffer(buffer);
    const jack_nframes_t start = jack_last_frame_time(s->client);
    jack_nframes_t last = 0;
    while (const Outgoing* out = s->outbox.front()) {
      // Frame times wrap; the difference taken as signed is right across the wrap.
      const auto ahead = static_cast<std::int32_t>(out->due - start);
      // Due in a later period: wait for it. A packet is never due further ahead than its
      // delay and this period; a time beyond can only come from a clock that was not running
      // yet, and such a packet goes now rather than never.
      const auto period = static_cast<std::int32_t>(frames);
      if (ahead >= period && ahead < period + 2 * static_cast<std::int32_t>(out->delay)) break;
      // A packet that is late (the process thread was held up) goes first in this period;
      // events never go back in time within one buffer.
      jack_nframes_t offset = ahead < 0 || ahead >= period ? 0 : static_cast<jack_nframes_t>(ahead);
      if (offset < last) offset = last;
      if (jack_midi_event_write(buffer, offset, out->data, out->length) != 0) {
        s->failedWrites.fetch_add(1, std::memory_order_relaxed);
      }
      last = offset;
      s->outbox.pop();
    }
    s->cycles.fetch_add(1, std::memory_order_release);
    return 0;
  }

  // Runs on a thread of libjack's.
  static int bufferSize(jack_nframes_t frames, void* arg) {
    static_cast<Sender*>(arg)->period.store(frames);
    return 0;
  }
};

void sleepMillis(long ms) {
  const timespec t{0, ms * 1000000};
  nanosleep(&t, nullptr);
}

class JackMidi final : public MidiSystem {
 public:
  std::uint32_t getNumberOfDestinations() override {
    listed_.clear();
    jack_client_t* c = queryClient();
    for (const std::string& name : midiInputs(c)) {
      const std::optional<std::string> uuid =
          clientUuid(c, clientOf(jack_port_by_name(c, name.c_str()), name.c_str()));
      if (uuid) listed_.push_back(idFor(name, *uuid));
    }
    return static_cast<std::uint32_t>(listed_.size());
  }

  MIDIEndpointRef getDestination(std::uint32_t index) override {
    return index < listed_.size() ? listed_[index] : 0;
  }

  OSStatus objectGetStringProperty(MIDIObjectRef object, MIDIStringProperty,
                                   std::optional<std::string>& outText) override {
    const Destination* d = find(object);
    if (d == nullptr || !present(*d)) return kMIDIObjectNotFound;
    outText = d->name;
    return noErr;
  }

  OSStatus objectGetIntegerProperty(MIDIObjectRef object, MIDIIntegerProperty,
                                    std::int32_t& outValue) override {
    const Destination* d = find(object);
    if (d == nullptr) return kMIDIObjectNotFound;
    outValue = present(*d) ? 0 : 1;
    return noErr;
  }

  OSStatus clientCreate(const std::string& name, MIDIClientRef* outClient) override {
    if (outClient == nullptr) return kAudio_ParamError;
    if (sender_) return kMIDIServerStartErr;  // one client per process
    jack_client_t* c = openClient(name.c_str());
    if (c == nullptr) return kMIDIServerStartErr;
    auto s = std::make_unique<Sender>();
    s->client = c;
    s->period.store(jack_get_buffer_size(c));
    if (jack_set_process_callback(c, &Sender::process, s.get()) != 0 ||
        jack_set_buffer_size_callback(c, &Sender::bufferSize, s.get()) != 0) {
      jack_client_close(c);
      return kMIDIServerStartErr;
    }
    sender_ = std::move(s);
    *outClient = kClient;
    return noErr;
  }

  OSStatus outputPortCreate(MIDIClientRef client, const std::string& name,
                            MIDIPortRef* outPort) override {
    if (outPort == nullptr) return kAudio_ParamError;
    if (client != kClient || !sender_) return kMIDIInvalidClient;
    if (sender_->port != nullptr) return kMIDIInvalidPort;  // one port per client
    Sender& s = *sender_;
    jack_port_t* port =
        jack_port_register(s.client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port == nullptr) return kMIDIServerStartErr;
    s.port = port;
    if (jack_activate(s.client) != 0) {
      jack_port_unregister(s.client, port);
      s.port = nullptr;
      return kMIDIServerStartErr;
    }
    *outPort = kPort;
    return noErr;
  }

  // Notifications of JACK's are recorded by its own threads; nothing waits here.
  void runLoopRunOnce() override {}

  OSStatus send(MIDIPortRef port, MIDIEndpointRef destination,
                const MIDIPacketList* packets) override {
    if (port != kPort || !sender_ || sender_->port == nullptr) return kMIDIInvalidPort;
    Sender& s = *sender_;
    const Destination* d = find(destination);
    if (d == nullptr) return kMIDIObjectNotFound;
    if (packets == nullptr) return kAudio_ParamError;
    if (serverStopped()) return kMIDIServerStartErr;
    // A packet the process thread could not write is reported with the next send.
    const std::uint64_t failed = s.failedWrites.load();
    if (failed != reportedFailures_) {
      reportedFailures_ = failed;
      return kMIDIMessageSendErr;
    }

    // The packets lie one after another, each right after the data of the one before; a
    // list that runs past its block is refused whole.
    const auto* base = reinterpret_cast<const std::uint8_t*>(packets);
    constexpr std::size_t kHead = offsetof(MIDIPacket, data);
    const std::uint32_t count = packets->numPackets;
    std::size_t at = offsetof(MIDIPacketList, packet);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (at + kHead > sizeof(MIDIPacketList)) return kMIDIMessageSendErr;
      at += kHead + lengthAt(base + at);
      if (at > sizeof(MIDIPacketList)) return kMIDIMessageSendErr;
    }
    if (s.outbox.space() < count) return kMIDIMessageSendErr;

    if (connected_ != destination) {
      const int r = jack_connect(s.client, jack_port_name(s.port), d->name.c_str());
      if (r != 0 && r != EEXIST) return kMIDIMessageSendErr;
      connected_ = destination;
    }

    const jack_nframes_t delay = s.period.load();
    const jack_nframes_t due = jack_frame_time(s.client) + delay;
    at = offsetof(MIDIPacketList, packet);
    for (std::uint32_t i = 0; i < count; ++i) {
      Outgoing* slot = s.outbox.back();
      const std::uint16_t length = lengthAt(base + at);
      slot->due = due;
      slot->delay = delay;
      slot->length = length;
      std::memcpy(slot->data, base + at + kHead, length);
      s.outbox.push();
      at += kHead + length;
    }
    return noErr;
  }

  OSStatus finishSending() override {
    if (!sender_ || sender_->port == nullptr) return noErr;
    Sender& s = *sender_;
    // Two periods are enough once the server runs; the limit is for a server that has
    // stopped turning, whose packets then never go out.
    constexpr int kLimitMs = 2000;
    int waited = 0;
    while (!s.outbox.empty() && !serverStopped() && waited < kLimitMs) {
      sleepMillis(1);
      ++waited;
    }
    // The period that wrote the last packet has ended, and the receivers after us in the
    // graph have read it, once one more period has begun and ended.
    const std::uint64_t seen = s.cycles.load(std::memory_order_acquire);
    while (s.cycles.load(std::memory_order_acquire) < seen + 2 && !serverStopped() &&
           waited < kLimitMs) {
      sleepMillis(1);
      ++waited;
    }
    const bool delivered = s.outbox.empty() && s.failedWrites.load() == reportedFailures_;
    // Leave the server now: a client that dies while still in the graph holds up a server
    // that runs synchronously until it gives up on it.
    if (!serverStopped()) {
      jack_deactivate(s.client);
      jack_client_close(s.client);
    }
    sender_.reset();
    return delivered ? noErr : kMIDIMessageSendErr;
  }

 private:
  static std::uint16_t lengthAt(const std::uint8_t* packet) {
    std::uint16_t length = 0;
    std::memcpy(&length, packet + offsetof(MIDIPacket, length), sizeof length);
    return length;
  }

  MIDIEndpointRef idFor(const std::string& name, const std::string& uuid) {
    for (std::size_t i = 0; i < known_.size(); ++i) {
      if (known_[i].name == name && known_[i].uuid == uuid) {
        return static_cast<MIDIEndpointRef>(kFirstDestination + i);
      }
    }
    known_.push_back(Destination{name, uuid});
    return static_cast<MIDIEndpointRef>(kFirstDestination + known_.size() - 1);
  }

  const Destination* find(MIDIObjectRef ref) const {
    if (ref < kFirstDestination || ref - kFirstDestination >= known_.size()) return nullptr;
    return &known_[ref - kFirstDestination];
  }

  // The port is still there, on the same client that owned it when we met it.
  bool present(const Destination& d) const {
    if (serverStopped()) return false;
    jack_client_t* c = queryClient();
    jack_port_t* port = jack_port_by_name(c, d.name.c_str());
    if (port == nullptr) return false;
    return clientUuid(c, clientOf(port, d.name.c_str())) == d.uuid;
  }

  std::vector<Destination> known_;
  std::vector<MIDIEndpointRef> listed_;
  std::unique_ptr<Sender> sender_;
  MIDIEndpointRef connected_ = 0;
  std::uint64_t reportedFailures_ = 0;
};

}  // namespace

std::unique_ptr<MidiSystem> makeMidi() {
  return std::make_unique<JackMidi>();
}

}  // namespace clockpipe::platform::jack
