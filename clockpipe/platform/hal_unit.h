// What every backend that emulates the HAL output unit over a system of its own (sim, jack,
// pipewire) does alike: the one component it hands out, the requests of the unit's three
// set-up steps read and checked, what the unit has been given so far, and the HAL unit's
// default device. What a backend does with each step stays its own.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/stream_format.h"

namespace clockpipe::platform {

// The backend's one component: the HAL output unit's.
class HalComponent {
 public:
  // componentFindNext: this component for the HAL output unit's description asked from the
  // start; null for any other description, and after it.
  AudioComponent findNext(AudioComponent after, const AudioComponentDescription& desc);
  // The first checks of componentInstanceNew: noErr, or kAudio_ParamError for a component
  // this backend did not hand out or no place for the unit.
  OSStatus checkInstance(AudioComponent component, const AudioUnit* outUnit);

 private:
  AudioComponent handle() { return reinterpret_cast<AudioComponent>(&tag_); }
  char tag_ = 0;
};

// The value of one of the unit's three set-up steps, read from the caller's bytes.
struct UnitProperty {
  AudioObjectID device = kAudioObjectUnknown;  // kAudioOutputUnitProperty_CurrentDevice
  AudioStreamBasicDescription format{};        // kAudioUnitProperty_StreamFormat
  AURenderCallbackStruct callback{};           // kAudioUnitProperty_SetRenderCallback
};

// Reads the value of an unitSetProperty call into `out`: noErr for the three properties with
// the scope, element and size the HAL unit has for them (current device: global, 4 bytes;
// stream format and render callback: input, their records' sizes; element 0 each);
// kAudioUnitErr_InvalidProperty for anything else. `data` is not null.
OSStatus readUnitProperty(AudioUnitPropertyID property, AudioUnitScope scope,
                          AudioUnitElement element, const void* data, std::uint32_t dataSize,
                          UnitProperty& out);

// What the unit has been given, step by step.
struct UnitSettings {
  AudioObjectID device = kAudioObjectUnknown;
  AudioStreamBasicDescription format{};
  bool haveFormat = false;
  AURenderCallbackStruct callback{};
  bool initialized = false;

  // Takes a format the backend has found it can play; an initialised unit keeps its channel
  // count (kAudioUnitErr_FormatNotSupported).
  OSStatus takeFormat(const AudioStreamBasicDescription& f);
  // Takes the render callback, unless the unit already runs (kAudioUnitErr_InvalidProperty).
  OSStatus takeCallback(const AURenderCallbackStruct& cb, bool running);
};

// The HAL unit's own default, for a unit initialised with no device given: the system's
// default output, read from `system` and set on `unit` as the caller would have set it.
// kAudioHardwareBadDeviceError when there is none or it is refused.
OSStatus selectDefaultDevice(AudioSystem& system, AudioUnit unit);

}  // namespace clockpipe::platform
