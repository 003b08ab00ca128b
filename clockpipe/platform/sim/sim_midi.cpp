// The simulated MIDI system, built from the "midi" member of the machine description
// (docs/sim-midi.md; sim_midi_machine.cpp reads it).
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/description.h"
#include "platform/sim/sim_midi_machine.h"

namespace clockpipe::platform::sim {
namespace {

// A reference is the base of its kind plus an index into that kind's vector: 0x4D440003 is
// destinations_[2]. The bases lie at least 65536 apart, so with lists shorter than that a
// reference of one kind fails the range check of another.
constexpr MIDIEndpointRef kFirstDestination = 0x4D440001;  // 'MD..'
constexpr MIDIClientRef kFirstClient = 0x4D430001;         // 'MC..'
constexpr MIDIPortRef kFirstPort = 0x4D500001;             // 'MP..'

struct Port {
  std::string name;
  // An index into clients_, not a MIDIClientRef. It stays right because clients are only ever
  // appended.
  std::size_t client;
};

// ---- The system -------------------------------------------------------------------------

class SimMidi final : public MidiSystem {
 public:
  // Destinations keep their order, and none is added or removed later, so their references and the
  // pointers from find() hold for the life of the system.
  explicit SimMidi(SimMidiMachine machine)
      : destinations_(std::move(machine.destinations)),
        clientStatus_(machine.clientStatus),
        portStatus_(machine.portStatus) {}

  std::uint32_t getNumberOfDestinations() override {
    return static_cast<std::uint32_t>(destinations_.size());
  }

  MIDIEndpointRef getDestination(std::uint32_t index) override {
    return index < destinations_.size() ? kFirstDestination + index : 0;
  }

  // The property isn't looked at: whichever one is asked for, the answer is the name. On failure
  // outText is left as it was.
  OSStatus objectGetStringProperty(MIDIObjectRef object, MIDIStringProperty,
                                   std::optional<std::string>& outText) override {
    SimDestination* d = find(object);
    if (d == nullptr) return kMIDIObjectNotFound;
    if (!d->nameReadable) return kMIDIUnknownProperty;
    outText = d->name;
    return noErr;
  }

  // Answers any integer property with the offline state, 1 or 0. A status set for this read comes
  // first and leaves outValue alone.
  OSStatus objectGetIntegerProperty(MIDIObjectRef object, MIDIIntegerProperty,
                                    std::int32_t& outValue) override {
    SimDestination* d = find(object);
    if (d == nullptr) return kMIDIObjectNotFound;
    if (d->offlineStatus != noErr) return d->offlineStatus;
    outValue = d->isOffline() ? 1 : 0;
    return noErr;
  }

  OSStatus clientCreate(const std::string& name, MIDIClientRef* outClient) override {
    if (outClient == nullptr) return kAudio_ParamError;
    // A refused creation records nothing, so the next reference still follows from the size of the
    // list.
    if (clientStatus_ != noErr) return clientStatus_;
    clients_.push_back(name);
    *outClient = kFirstClient + static_cast<MIDIClientRef>(clients_.size() - 1);
    return noErr;
  }

  OSStatus outputPortCreate(MIDIClientRef client, const std::string& name,
                            MIDIPortRef* outPort) override {
    if (outPort == nullptr) return kAudio_ParamError;
    // The lower bound is tested first, so the unsigned subtraction can't wrap.
    if (client < kFirstClient || client - kFirstClient >= clients_.size())
      return kMIDIInvalidClient;
    if (portStatus_ != noErr) return portStatus_;
    ports_.push_back(Port{name, client - kFirstClient});
    *outPort = kFirstPort + static_cast<MIDIPortRef>(ports_.size() - 1);
    return noErr;
  }

  // Nothing here posts run-loop sources; the pass has nothing to handle.
  void runLoopRunOnce() override {}

  // Goes over the list twice, first to measure it and then to deliver, so a malformed list leaves
  // no trace in the log or the tally.
  OSStatus send(MIDIPortRef portRef, MIDIEndpointRef destination,
                const MIDIPacketList* packets) override {
    if (portRef < kFirstPort || portRef - kFirstPort >= ports_.size()) return kMIDIInvalidPort;
    SimDestination* d = find(destination);
    if (d == nullptr) return kMIDIObjectNotFound;
    if (packets == nullptr) return kAudio_ParamError;
    // `received` counts lists delivered earlier. With failAfter at 2, two lists get through and
    // the third is refused, as are those after it, since a refusal doesn't raise the count.
    if (d->failAfter && d->received >= *d->failAfter) return d->sendStatus;

    // Walk the list the way the frameworks lay it out on x86-64: each packet right after the
    // data of the one before. A list that runs past its 272 bytes is refused before anything
    // of it is delivered.
    const auto* base = reinterpret_cast<const std::uint8_t*>(packets);
    const std::uint32_t count = packets->numPackets;
    constexpr std::size_t kHead = offsetof(MIDIPacket, data);
    std::size_t at = offsetof(MIDIPacketList, packet);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The head has to fit before lengthAt may read the length in it; the second test then covers
      // the data. A 3-byte message at offset 4 has its data at 14, and the next packet starts at
      // 17.
      if (at + kHead > sizeof(MIDIPacketList)) return kMIDIMessageSendErr;
      at += kHead + lengthAt(base + at);
      if (at > sizeof(MIDIPacketList)) return kMIDIMessageSendErr;
    }

    // Unplugged: the frameworks take the packets and they go nowhere.
    if (d->isOffline()) return noErr;

    at = offsetof(MIDIPacketList, packet);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The offsets repeat those of the first pass, so they need no further checks.
      const std::uint16_t length = lengthAt(base + at);
      const std::uint8_t* data = base + at + kHead;
      if (d->log) {
        const Port& port = ports_[portRef - kFirstPort];
        d->log->append(monotonicNs(), clients_[port.client], port.name, data, length);
      }
      if (d->tally) d->tally->add(data, length);
      at += kHead + length;
    }
    // Counts the whole list once, however many packets it has, even none. Lists sent while offline
    // returned earlier and don't count.
    d->received += 1;
    return noErr;
  }

 private:
  static std::uint16_t lengthAt(const std::uint8_t* packet) {
    std::uint16_t length = 0;
    // Copied out byte by byte, because a packet after odd-sized data starts at an odd offset,
    // where a direct 16-bit read would be misaligned.
    std::memcpy(&length, packet + offsetof(MIDIPacket, length), sizeof length);
    return length;
  }

  // Gives nullptr for a reference outside the destinations, 0 included; the callers turn that into
  // kMIDIObjectNotFound.
  SimDestination* find(MIDIObjectRef ref) {
    if (ref < kFirstDestination || ref - kFirstDestination >= destinations_.size()) return nullptr;
    return &destinations_[ref - kFirstDestination];
  }

  std::vector<SimDestination> destinations_;
  std::vector<std::string> clients_;
  std::vector<Port> ports_;
  OSStatus clientStatus_ = noErr;
  OSStatus portStatus_ = noErr;
};

}  // namespace

std::unique_ptr<MidiSystem> midiFrom(const nlohmann::json& description) {
  return std::make_unique<SimMidi>(readMidiMachine(description));
}

}  // namespace clockpipe::platform::sim
