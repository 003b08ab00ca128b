// Placeholder: an empty machine. Replaced by the simulated audio system.
#include "platform/sim/sim.h"

namespace clockpipe::platform::sim {
namespace {

class EmptyAudio final : public AudioSystem {
 public:
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&,
                               std::uint32_t&) override {
    return kAudioHardwareBadObjectError;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t&,
                           void*) override {
    return kAudioHardwareBadObjectError;
  }
  OSStatus getPropertyText(AudioObjectID, const AudioObjectPropertyAddress&,
                           std::optional<std::string>&) override {
    return kAudioHardwareBadObjectError;
  }
  AudioComponent componentFindNext(AudioComponent, const AudioComponentDescription&) override {
    return nullptr;
  }
  OSStatus componentInstanceNew(AudioComponent, AudioUnit*) override {
    return kAudioHardwareUnspecifiedError;
  }
  OSStatus unitSetProperty(AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement,
                           const void*, std::uint32_t) override {
    return kAudioUnitErr_InvalidProperty;
  }
  OSStatus unitInitialize(AudioUnit) override { return kAudioHardwareUnspecifiedError; }
  OSStatus outputUnitStart(AudioUnit) override { return kAudioHardwareUnspecifiedError; }
  OSStatus outputUnitStop(AudioUnit) override { return noErr; }
};

}  // namespace

std::unique_ptr<AudioSystem> makeAudio(const nlohmann::json&) {
  return std::make_unique<EmptyAudio>();
}

}  // namespace clockpipe::platform::sim
