// The simulated MIDI system, built from the "midi" key of the machine description
// (docs/sim-midi.md). It reads nothing else of the description.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/description.h"
#include "platform/sim/sim_midi_log.h"

namespace clockpipe::platform::sim {
namespace {

constexpr MIDIEndpointRef kFirstDestination = 0x4D440001;  // 'MD..'
constexpr MIDIClientRef kFirstClient = 0x4D430001;         // 'MC..'
constexpr MIDIPortRef kFirstPort = 0x4D500001;             // 'MP..'

struct Destination {
  std::optional<std::string> name;  // shown when nameReadable
  bool nameReadable = false;
  bool offline = false;
  std::optional<std::uint64_t> offlineAfter;
  OSStatus offlineStatus = noErr;
  std::optional<std::uint64_t> failAfter;
  OSStatus sendStatus = kMIDIMessageSendErr;
  std::unique_ptr<PacketLog> log;
  std::unique_ptr<PacketTally> tally;
  std::uint64_t received = 0;

  bool isOffline() const { return offline || (offlineAfter && received >= *offlineAfter); }
};

struct Port {
  std::string name;
  std::size_t client;
};

// ---- Reading the description ----------------------------------------------------------

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void onlyKeys(const nlohmann::json& object, const std::string& where,
              std::initializer_list<const char*> keys) {
  for (const auto& item : object.items()) {
    bool known = false;
    for (const char* k : keys) known = known || item.key() == k;
    if (!known) simMidiFailed("unknown key \"" + item.key() + "\" in " + where);
  }
}

std::int64_t integer(const nlohmann::json& value, const std::string& where, std::int64_t lo,
                     std::int64_t hi) {
  if (!value.is_number_integer()) simMidiFailed(where + " must be an integer");
  const auto v = value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
    simMidiFailed(where + " is out of range");
  }
  if (v < lo || v > hi) simMidiFailed(where + " is out of range");
  return v;
}

OSStatus status(const nlohmann::json& value, const std::string& where) {
  return static_cast<OSStatus>(integer(value, where, INT32_MIN, INT32_MAX));
}

std::string text(const nlohmann::json& value, const std::string& where) {
  if (!value.is_string()) simMidiFailed(where + " must be a string");
  return value.get<std::string>();
}

bool flag(const nlohmann::json& value, const std::string& where) {
  if (!value.is_boolean()) simMidiFailed(where + " must be true or false");
  return value.get<bool>();
}

Destination readDestination(const nlohmann::json& d, const std::string& where) {
  if (!d.is_object()) simMidiFailed(where + " must be an object");
  onlyKeys(d, where,
           {"name", "offline", "offline_after", "offline_status", "fail_after", "send_status",
            "log", "tally"});
  Destination dest;
  if (const auto* v = member(d, "name")) {
    dest.nameReadable = true;
    if (!v->is_null()) dest.name = text(*v, where + ".name");
  }
  if (const auto* v = member(d, "offline")) dest.offline = flag(*v, where + ".offline");
  if (const auto* v = member(d, "offline_after")) {
    dest.offlineAfter = std::uint64_t(integer(*v, where + ".offline_after", 0, INT64_MAX));
  }
  if (const auto* v = member(d, "offline_status")) {
    dest.offlineStatus = status(*v, where + ".offline_status");
  }
  if (const auto* v = member(d, "fail_after")) {
    dest.failAfter = std::uint64_t(integer(*v, where + ".fail_after", 0, INT64_MAX));
  }
  if (const auto* v = member(d, "send_status")) {
    dest.sendStatus = status(*v, where + ".send_status");
    if (dest.sendStatus == noErr) simMidiFailed(where + ".send_status must not be 0");
    if (!dest.failAfter) dest.failAfter = 0;
  }
  if (const auto* v = member(d, "log"))
    dest.log = std::make_unique<PacketLog>(text(*v, where + ".log"));
  if (const auto* v = member(d, "tally")) {
    dest.tally = std::make_unique<PacketTally>(text(*v, where + ".tally"));
  }
  return dest;
}

// ---- The system -------------------------------------------------------------------------

class SimMidi final : public MidiSystem {
 public:
  explicit SimMidi(const nlohmann::json& description) {
    const nlohmann::json* midi = member(description, "midi");
    if (midi == nullptr) return;
    if (!midi->is_object()) simMidiFailed("midi must be an object");
    onlyKeys(*midi, "midi", {"destinations", "client_status", "port_status"});
    if (const auto* v = member(*midi, "client_status"))
      clientStatus_ = status(*v, "midi.client_status");
    if (const auto* v = member(*midi, "port_status")) portStatus_ = status(*v, "midi.port_status");
    if (const auto* list = member(*midi, "destinations")) {
      if (!list->is_array()) simMidiFailed("midi.destinations must be a list");
      for (std::size_t i = 0; i < list->size(); ++i) {
        destinations_.push_back(
            readDestination((*list)[i], "midi.destinations[" + std::to_string(i) + "]"));
      }
    }
  }

  std::uint32_t getNumberOfDestinations() override {
    return static_cast<std::uint32_t>(destinations_.size());
  }

  MIDIEndpointRef getDestination(std::uint32_t index) override {
    return index < destinations_.size() ? kFirstDestination + index : 0;
  }

  OSStatus objectGetStringProperty(MIDIObjectRef object, MIDIStringProperty,
                                   std::optional<std::string>& outText) override {
    Destination* d = find(object);
    if (d == nullptr) return kMIDIObjectNotFound;
    if (!d->nameReadable) return kMIDIUnknownProperty;
    outText = d->name;
    return noErr;
  }

  OSStatus objectGetIntegerProperty(MIDIObjectRef object, MIDIIntegerProperty,
                                    std::int32_t& outValue) override {
    Destination* d = find(object);
    if (d == nullptr) return kMIDIObjectNotFound;
    if (d->offlineStatus != noErr) return d->offlineStatus;
    outValue = d->isOffline() ? 1 : 0;
    return noErr;
  }

  OSStatus clientCreate(const std::string& name, MIDIClientRef* outClient) override {
    if (outClient == nullptr) return kAudio_ParamError;
    if (clientStatus_ != noErr) return clientStatus_;
    clients_.push_back(name);
    *outClient = kFirstClient + static_cast<MIDIClientRef>(clients_.size() - 1);
    return noErr;
  }

  OSStatus outputPortCreate(MIDIClientRef client, const std::string& name,
                            MIDIPortRef* outPort) override {
    if (outPort == nullptr) return kAudio_ParamError;
    if (client < kFirstClient || client - kFirstClient >= clients_.size())
      return kMIDIInvalidClient;
    if (portStatus_ != noErr) return portStatus_;
    ports_.push_back(Port{name, client - kFirstClient});
    *outPort = kFirstPort + static_cast<MIDIPortRef>(ports_.size() - 1);
    return noErr;
  }

  // Nothing here posts run-loop sources; the pass has nothing to handle.
  void runLoopRunOnce() override {}

  OSStatus send(MIDIPortRef portRef, MIDIEndpointRef destination,
                const MIDIPacketList* packets) override {
    if (portRef < kFirstPort || portRef - kFirstPort >= ports_.size()) return kMIDIInvalidPort;
    Destination* d = find(destination);
    if (d == nullptr) return kMIDIObjectNotFound;
    if (packets == nullptr) return kAudio_ParamError;
    if (d->failAfter && d->received >= *d->failAfter) return d->sendStatus;

    // Walk the list the way the frameworks lay it out on x86-64: each packet right after the
    // data of the one before. A list that runs past its 272 bytes is refused before anything
    // of it is delivered.
    const auto* base = reinterpret_cast<const std::uint8_t*>(packets);
    const std::uint32_t count = packets->numPackets;
    constexpr std::size_t kHead = offsetof(MIDIPacket, data);
    std::size_t at = offsetof(MIDIPacketList, packet);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (at + kHead > sizeof(MIDIPacketList)) return kMIDIMessageSendErr;
      at += kHead + lengthAt(base + at);
      if (at > sizeof(MIDIPacketList)) return kMIDIMessageSendErr;
    }

    // Unplugged: the frameworks take the packets and they go nowhere.
    if (d->isOffline()) return noErr;

    at = offsetof(MIDIPacketList, packet);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint16_t length = lengthAt(base + at);
      const std::uint8_t* data = base + at + kHead;
      if (d->log) {
        const Port& port = ports_[portRef - kFirstPort];
        d->log->append(monotonicNs(), clients_[port.client], port.name, data, length);
      }
      if (d->tally) d->tally->add(data, length);
      at += kHead + length;
    }
    d->received += 1;
    return noErr;
  }

 private:
  static std::uint16_t lengthAt(const std::uint8_t* packet) {
    std::uint16_t length = 0;
    std::memcpy(&length, packet + offsetof(MIDIPacket, length), sizeof length);
    return length;
  }

  Destination* find(MIDIObjectRef ref) {
    if (ref < kFirstDestination || ref - kFirstDestination >= destinations_.size()) return nullptr;
    return &destinations_[ref - kFirstDestination];
  }

  std::vector<Destination> destinations_;
  std::vector<std::string> clients_;
  std::vector<Port> ports_;
  OSStatus clientStatus_ = noErr;
  OSStatus portStatus_ = noErr;
};

}  // namespace

std::unique_ptr<MidiSystem> midiFrom(const nlohmann::json& description) {
  return std::make_unique<SimMidi>(description);
}

}  // namespace clockpipe::platform::sim
