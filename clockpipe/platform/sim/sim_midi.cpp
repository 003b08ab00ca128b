// Placeholder: a machine without MIDI. Replaced by the simulated MIDI system.
#include "platform/sim/sim.h"

namespace clockpipe::platform::sim {
namespace {

class EmptyMidi final : public MidiSystem {
 public:
  std::uint32_t getNumberOfDestinations() override { return 0; }
  MIDIEndpointRef getDestination(std::uint32_t) override { return 0; }
  OSStatus objectGetStringProperty(MIDIObjectRef, MIDIStringProperty,
                                   std::optional<std::string>&) override {
    return kMIDIObjectNotFound;
  }
  OSStatus objectGetIntegerProperty(MIDIObjectRef, MIDIIntegerProperty, std::int32_t&) override {
    return kMIDIObjectNotFound;
  }
  OSStatus clientCreate(const std::string&, MIDIClientRef*) override { return kMIDIObjectNotFound; }
  OSStatus outputPortCreate(MIDIClientRef, const std::string&, MIDIPortRef*) override {
    return kMIDIObjectNotFound;
  }
  void runLoopRunOnce() override {}
  OSStatus send(MIDIPortRef, MIDIEndpointRef, const MIDIPacketList*) override {
    return kMIDIObjectNotFound;
  }
};

}  // namespace

std::unique_ptr<MidiSystem> makeMidi(const nlohmann::json&) { return std::make_unique<EmptyMidi>(); }

}  // namespace clockpipe::platform::sim
