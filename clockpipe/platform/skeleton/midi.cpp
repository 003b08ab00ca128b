// The MIDI half. platform.h's "MIDI" paragraph says what a destination list, a send and
// finishSending must guarantee; its status table what each failure answers.
#include "platform/skeleton/skeleton.h"

namespace clockpipe::platform::skeleton {
namespace {

class SkeletonMidi final : public MidiSystem {
 public:
  // Destinations in a stable order; index i answers the same endpoint while it exists.
  std::uint32_t getNumberOfDestinations() override { return 0; }
  MIDIEndpointRef getDestination(std::uint32_t /*index*/) override { return 0; }

  // Display name (UTF-8 or the null reference) and offline state of an endpoint.
  OSStatus objectGetStringProperty(MIDIObjectRef /*object*/, MIDIStringProperty /*property*/,
                                   std::optional<std::string>& /*outText*/) override {
    return kMIDIObjectNotFound;
  }
  OSStatus objectGetIntegerProperty(MIDIObjectRef /*object*/, MIDIIntegerProperty /*property*/,
                                    std::int32_t& /*outValue*/) override {
    return kMIDIObjectNotFound;
  }

  // The client and its output port: a real backend joins its system here.
  OSStatus clientCreate(const std::string& /*name*/, MIDIClientRef* /*outClient*/) override {
    return kMIDIServerStartErr;
  }
  OSStatus outputPortCreate(MIDIClientRef /*client*/, const std::string& /*name*/,
                            MIDIPortRef* /*outPort*/) override {
    return kMIDIInvalidClient;
  }

  // One zero-time pass of the system's event loop, for a backend that has one.
  void runLoopRunOnce() override {}

  // Takes the packets in order, for delivery now or within one period of the system.
  OSStatus send(MIDIPortRef /*port*/, MIDIEndpointRef /*destination*/,
                const MIDIPacketList* /*packets*/) override {
    return kMIDIInvalidPort;
  }

  // finishSending and leave: the defaults are right for a backend that queues nothing and
  // holds no place in its system.
};

}  // namespace

std::unique_ptr<MidiSystem> makeMidi() {
  return std::make_unique<SkeletonMidi>();
}

}  // namespace clockpipe::platform::skeleton
