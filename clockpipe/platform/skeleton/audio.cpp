// The audio half. Each call below says what a real backend must do; platform.h holds the
// rules (what the shared layer has already checked, the statuses and what callers make of
// them, the threads a backend may have, the render thread's limits, "Leaving"). A backend
// that emulates the HAL output unit over a system of its own takes the unit's bookkeeping
// from hal_unit.h and writes its properties once, as one table (property_data.h's
// PropertyAnswer answers both the size and the data), as sim/, jack/ and pipewire/ do.
#include "platform/skeleton/skeleton.h"

namespace clockpipe::platform::skeleton {
namespace {

class SkeletonAudio final : public AudioSystem {
 public:
  // Property reads ("Objects", "Counts" and "Texts" in platform.h). A real backend answers
  // the system object's device list and default output, and each device's and stream's
  // properties; an object it does not know answers kAudioHardwareBadObjectError, a property
  // it lacks kAudioHardwareUnknownPropertyError. Here the system object has an empty device
  // list and no default device, and there is no other object.
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t& outDataSize) override {
    if (object != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
    if (address.mSelector != kAudioHardwarePropertyDevices) {
      return kAudioHardwareUnknownPropertyError;
    }
    outDataSize = 0;
    return noErr;
  }

  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t& ioDataSize, void* /*outData*/) override {
    if (object != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
    if (address.mSelector != kAudioHardwarePropertyDevices) {
      return kAudioHardwareUnknownPropertyError;
    }
    ioDataSize = 0;
    return noErr;
  }

  // A device's name: UTF-8, or the null reference (noErr with no value).
  OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& /*address*/,
                           std::optional<std::string>& /*outText*/) override {
    return object == kAudioObjectSystemObject ? kAudioHardwareUnknownPropertyError
                                              : kAudioHardwareBadObjectError;
  }

  // The output unit, in the order platform.h gives. A real backend hands out one component
  // for the HAL output description and one unit made from it (hal_unit.h's HalComponent), and
  // checks every later call's unit against the one it made: kAudio_ParamError otherwise.
  // Here there is no component, so no unit is ever made and every unit call is refused.
  AudioComponent componentFindNext(AudioComponent /*after*/,
                                   const AudioComponentDescription& /*desc*/) override {
    return nullptr;
  }

  OSStatus componentInstanceNew(AudioComponent /*component*/, AudioUnit* /*outUnit*/) override {
    return kAudio_ParamError;
  }

  // Current device, stream format, render callback, each set once, in that order:
  // readUnitProperty reads and checks each request, isFloatFormat the format.
  OSStatus unitSetProperty(AudioUnit /*unit*/, AudioUnitPropertyID /*property*/,
                           AudioUnitScope /*scope*/, AudioUnitElement /*element*/,
                           const void* /*data*/, std::uint32_t /*dataSize*/) override {
    return kAudio_ParamError;
  }

  // Everything the render thread will need is allocated here or in start, never on it.
  OSStatus unitInitialize(AudioUnit /*unit*/) override { return kAudio_ParamError; }

  // From success on, the render callback runs on the backend's render thread, block by block.
  OSStatus outputUnitStart(AudioUnit /*unit*/) override { return kAudio_ParamError; }

  // Returns once the callback no longer runs, without waiting on the system.
  OSStatus outputUnitStop(AudioUnit /*unit*/) override { return kAudio_ParamError; }

  // A system that keeps a place for the process gives it up here ("Leaving"); the default
  // does nothing, which is right for a backend with no such place.
};

}  // namespace

std::unique_ptr<AudioSystem> makeAudio() {
  return std::make_unique<SkeletonAudio>();
}

}  // namespace clockpipe::platform::skeleton
