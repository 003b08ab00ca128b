// The MIDI half: every client's MIDI input ports are destinations, and the client of our own
// writes each sent packet into its port one period after it arrived, at the same offset
// within the period, so the delay is constant and the spacing between lines is kept.
#include <jack/midiport.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

// A server that runs no period of ours for this long has stopped taking packets (it is
// frozen, or has dropped us): a send that waits on it fails. Not less: a loaded machine
// holds up a synchronous graph for more than a second now and then, and a send must not fail
// for that.
constexpr std::chrono::milliseconds kStall{3000};
// A connection that the server's graph does not show within this long, while the server
// turns, is not coming.
constexpr std::chrono::milliseconds kConnectLimit{5000};

// One packet on its way to the process thread.
struct Outgoing {
  jack_nframes_t due;    // frame time at which it is written
  jack_nframes_t delay;  // the period it waits, from its arrival to `due`
  std::uint16_t length;
  std::uint8_t data[256];
};

// About five seconds of lines at 200 a second. A burst larger than that waits for room.
using Outbox = SpscQueue<Outgoing, 1024>;

struct Destination {
  std::string name;                 // full port name, "client:port"
  std::optional<std::string> uuid;  // the server's identity of its client, when it gives one
};

// The destination we send to, as our own client sees it: followed by the port itself, not by
// its name, which its owner may change.
struct Target {
  jack_port_t* port;
  std::string client;  // the name of the client that owns it
};

// The client of our own with its one output port. Shared with the process thread: the
// queue, the counters and `port`, which is set before the client is activated. Shared with
// the notification thread: `target`, published before the first connection to it, and what
// it tells of it.
struct Sender {
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  Outbox outbox;
  std::atomic<jack_nframes_t> period{0};
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> failedWrites{0};
  std::atomic<const Target*> target{nullptr};
  // The target's port or client has left, or our connection to it was removed.
  std::atomic<bool> targetLost{false};

  // Runs on JACK's process thread.
  static int process(jack_nframes_t frames, void* arg) {
    auto* s = static_cast<Sender*>(arg);
    void* buffer = jack_port_get_buffer(s->port, frames);
    jack_midi_clear_buffer(buffer);
    const jack_nframes_t start = jack_last_frame_time(s->client);
    jack_nframes_t last = 0;
    bool wrote = false;
    while (const Outgoing* out = s->outbox.front()) {
      // Frame times wrap; the difference taken as signed is right across the wrap.
      const auto ahead = static_cast<std::int32_t>(out->due - start);
      // Due in a later period: wait for it. A packet is never due further ahead than its
      // delay and this period; a time beyond can only come from a clock that was not running
      // yet, and such a packet goes now rather than never.
      const auto period = static_cast<std::int32_t>(frames);
      if (ahead >= period && ahead < period + 2 * static_cast<std::int32_t>(out->delay)) break;
      // A packet that is late (the process thread was held up, or the period before was
      // full) goes first in this period; events never go back in time within one buffer.
      jack_nframes_t offset = ahead < 0 || ahead >= period ? 0 : static_cast<jack_nframes_t>(ahead);
      if (offset < last) offset = last;
      if (jack_midi_event_write(buffer, offset, out->data, out->length) != 0) {
        // This period's buffer is full: the rest goes in the next one. A packet that even an
        // empty buffer cannot hold never goes, and the next send says so.
        if (wrote) break;
        s->failedWrites.fetch_add(1, std::memory_order_relaxed);
      } else {
        wrote = true;
        last = offset;
      }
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

  // Run on JACK's notification thread: what happens to the target, recorded for the offline
  // read. JACK hands the same port for the same id, whatever its name is now.
  static void portRegistered(jack_port_id_t id, int registered, void* arg) {
    auto* s = static_cast<Sender*>(arg);
    const Target* t = s->target.load(std::memory_order_acquire);
    if (registered || t == nullptr) return;
    if (jack_port_by_id(s->client, id) == t->port) s->targetLost.store(true);
  }

  static void portConnected(jack_port_id_t a, jack_port_id_t b, int connected, void* arg) {
    auto* s = static_cast<Sender*>(arg);
    const Target* t = s->target.load(std::memory_order_acquire);
    if (connected || t == nullptr) return;
    const jack_port_t* from = jack_port_by_id(s->client, a);
    const jack_port_t* to = jack_port_by_id(s->client, b);
    if ((from == s->port && to == t->port) || (from == t->port && to == s->port)) {
      s->targetLost.store(true);
    }
  }

  static void clientRegistered(const char* name, int registered, void* arg) {
    auto* s = static_cast<Sender*>(arg);
    const Target* t = s->target.load(std::memory_order_acquire);
    if (registered || t == nullptr || name == nullptr) return;
    if (t->client == name) s->targetLost.store(true);
  }
};

void sleepMillis(long ms) {
  const timespec t{0, ms * 1000000};
  nanosleep(&t, nullptr);
}

// Waits until `ready()` holds while the server runs our periods. False when it has stopped,
// when it ran none for kStall, or when `limit` (if any) passed first.
template <typename Ready>
bool waitWhileTurning(const Sender& s, Ready ready,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  auto lastTurn = begin;
  std::uint64_t seen = s.cycles.load(std::memory_order_acquire);
  while (!ready()) {
    if (serverStopped()) return false;
    const auto now = Clock::now();
    const std::uint64_t cycles = s.cycles.load(std::memory_order_acquire);
    if (cycles != seen) {
      seen = cycles;
      lastTurn = now;
    } else if (now - lastTurn >= kStall) {
      return false;
    }
    if (limit && now - begin >= *limit) return false;
    sleepMillis(1);
  }
  return true;
}

class JackMidi final : public MidiSystem {
 public:
  std::uint32_t getNumberOfDestinations() override {
    listed_.clear();
    jack_client_t* c = queryClient();
    for (const std::string& name : midiInputs(c)) {
      listed_.push_back(
          idFor(name, clientUuid(c, clientOf(jack_port_by_name(c, name.c_str()), name.c_str()))));
    }
    return static_cast<std::uint32_t>(listed_.size());
  }

  MIDIEndpointRef getDestination(std::uint32_t index) override {
    return index < listed_.size() ? listed_[index] : 0;
  }

  OSStatus objectGetStringProperty(MIDIObjectRef object, MIDIStringProperty,
                                   std::optional<std::string>& outText) override {
    const Destination* d = find(object);
    if (d == nullptr || !present(object, *d)) return kMIDIObjectNotFound;
    outText = d->name;
    return noErr;
  }

  OSStatus objectGetIntegerProperty(MIDIObjectRef object, MIDIIntegerProperty,
                                    std::int32_t& outValue) override {
    const Destination* d = find(object);
    if (d == nullptr) return kMIDIObjectNotFound;
    outValue = present(object, *d) ? 0 : 1;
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
        jack_set_buffer_size_callback(c, &Sender::bufferSize, s.get()) != 0 ||
        jack_set_port_registration_callback(c, &Sender::portRegistered, s.get()) != 0 ||
        jack_set_port_connect_callback(c, &Sender::portConnected, s.get()) != 0 ||
        jack_set_client_registration_callback(c, &Sender::clientRegistered, s.get()) != 0) {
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

    if (connected_ != destination && !connectTo(s, destination, *d)) return kMIDIMessageSendErr;
    // A burst larger than the queue waits while the periods take what is ahead of it.
    if (!waitWhileTurning(s, [&] { return s.outbox.space() >= count; })) {
      return kMIDIMessageSendErr;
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
    // Everything queued goes out while the server turns; one that has stopped never takes
    // the rest.
    const bool emptied = waitWhileTurning(s, [&] { return s.outbox.empty(); });
    // The period that wrote the last packet has ended, and the receivers after us in the
    // graph have read it, once one more period has begun and ended.
    const std::uint64_t seen = s.cycles.load(std::memory_order_acquire);
    if (emptied) {
      (void)waitWhileTurning(s,
                             [&] { return s.cycles.load(std::memory_order_acquire) >= seen + 2; });
    }
    return emptied && s.failedWrites.load() == reportedFailures_ ? noErr : kMIDIMessageSendErr;
  }

  // A client that dies while still in the graph holds up a server that runs synchronously
  // until it gives up on it. The query client was never active: it holds no place there.
  void leave() override {
    if (sender_ && sender_->port != nullptr) leaveGraph(sender_->client, sender_->cycles);
  }

 private:
  static std::uint16_t lengthAt(const std::uint8_t* packet) {
    std::uint16_t length = 0;
    std::memcpy(&length, packet + offsetof(MIDIPacket, length), sizeof length);
    return length;
  }

  MIDIEndpointRef idFor(const std::string& name, const std::optional<std::string>& uuid) {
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

  // Connects our port to the destination and waits until the server's graph has the
  // connection: a packet written into a period before it goes nowhere.
  bool connectTo(Sender& s, MIDIEndpointRef ref, const Destination& d) {
    jack_port_t* theirs = jack_port_by_name(s.client, d.name.c_str());
    if (theirs == nullptr) return false;
    targets_.push_back(std::make_unique<Target>(Target{theirs, clientOf(theirs, d.name.c_str())}));
    s.targetLost.store(false);
    s.target.store(targets_.back().get(), std::memory_order_release);
    const int r = jack_connect(s.client, jack_port_name(s.port), jack_port_name(theirs));
    if (r != 0 && r != EEXIST) return false;
    if (!waitWhileTurning(
            s, [&] { return linked(s, *targets_.back()); }, kConnectLimit)) {
      return false;
    }
    connected_ = ref;
    return true;
  }

  // Our port is connected to the target in the graph the server runs now. Read from the
  // graph as libjack shares it with the server, without a request to the server.
  static bool linked(const Sender& s, const Target& t) {
    return jack_port_connected_to(s.port, jack_port_name(t.port)) != 0;
  }

  // The destination we send to is there as long as JACK has told nothing else and our
  // connection to it stands, which needs no request to the server (a frozen one would hold
  // every line). Any other is the port of that name on the client that owned it when we met
  // it, or, for a client without a uuid, on a client of that name.
  bool present(MIDIEndpointRef ref, const Destination& d) const {
    if (serverStopped()) return false;
    if (sender_ && ref == connected_) {
      const Target* t = sender_->target.load(std::memory_order_acquire);
      return t != nullptr && !sender_->targetLost.load() && linked(*sender_, *t);
    }
    jack_client_t* c = queryClient();
    jack_port_t* port = jack_port_by_name(c, d.name.c_str());
    if (port == nullptr) return false;
    return !d.uuid || clientUuid(c, clientOf(port, d.name.c_str())) == d.uuid;
  }

  std::vector<Destination> known_;
  std::vector<MIDIEndpointRef> listed_;
  std::unique_ptr<Sender> sender_;
  // Every target published to the notification thread, kept while it may read them.
  std::vector<std::unique_ptr<Target>> targets_;
  MIDIEndpointRef connected_ = 0;
  std::uint64_t reportedFailures_ = 0;
};

}  // namespace

std::unique_ptr<MidiSystem> makeMidi() {
  return std::make_unique<JackMidi>();
}

}  // namespace clockpipe::platform::jack
