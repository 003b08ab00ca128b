/*
 * Checks and records what a caller hands to an emulated HAL output unit. In the JACK backend a
 * set-up request is first decoded into a UnitProperty, then judged by the backend, and formats and
 * callbacks are stored through UnitSettings. The default device goes back in through
 * unitSetProperty, so it takes the same path as a device the caller chose.
 */
#include "platform/hal_unit.h"

#include <cstring>

namespace clockpipe::platform {

AudioComponent HalComponent::findNext(AudioComponent after, const AudioComponentDescription& desc) {
  if (after != nullptr || desc.componentType != kAudioUnitType_Output ||
      desc.componentSubType != kAudioUnitSubType_HALOutput ||
      desc.componentManufacturer != kAudioUnitManufacturer_Apple) {
    return nullptr;
  }
  return handle();
}

OSStatus HalComponent::checkInstance(AudioComponent component, const AudioUnit* outUnit) {
  // The handle is the address of this object's own tag_, so one from another HalComponent does not
  // match.
  return component == handle() && outUnit != nullptr ? noErr : kAudio_ParamError;
}

OSStatus readUnitProperty(AudioUnitPropertyID property, AudioUnitScope scope,
                          AudioUnitElement element, const void* data, std::uint32_t dataSize,
                          UnitProperty& out) {
  if (element != 0) return kAudioUnitErr_InvalidProperty;
  switch (property) {
    case kAudioOutputUnitProperty_CurrentDevice:
      // The exact size is required before the copy, so memcpy never reads past the caller's bytes;
      // a wrong scope or size ends in the same error as an unknown property.
      if (scope != kAudioUnitScope_Global || dataSize != sizeof out.device) break;
      std::memcpy(&out.device, data, sizeof out.device);
      return noErr;
    case kAudioUnitProperty_StreamFormat:
      if (scope != kAudioUnitScope_Input || dataSize != sizeof out.format) break;
      std::memcpy(&out.format, data, sizeof out.format);
      return noErr;
    case kAudioUnitProperty_SetRenderCallback:
      if (scope != kAudioUnitScope_Input || dataSize != sizeof out.callback) break;
      std::memcpy(&out.callback, data, sizeof out.callback);
      return noErr;
    default:
      break;
  }
  return kAudioUnitErr_InvalidProperty;
}

OSStatus UnitSettings::takeFormat(const AudioStreamBasicDescription& f) {
  // JACK's prepare() has by then sized ports and buffers by channel count: after 2 channels, a
  // 6-channel format is refused, another 2-channel one replaces the old.
  if (initialized && f.mChannelsPerFrame != format.mChannelsPerFrame) {
    return kAudioUnitErr_FormatNotSupported;
  }
  format = f;
  haveFormat = true;
  return noErr;
}

OSStatus UnitSettings::takeCallback(const AURenderCallbackStruct& cb, bool running) {
  // JACK's process thread reads the callback without a lock. Its backend passes `activated`, which
  // stop() leaves set, so a stopped unit refuses too.
  if (running) return kAudioUnitErr_InvalidProperty;
  callback = cb;
  return noErr;
}

OSStatus selectDefaultDevice(AudioSystem& system, AudioUnit unit) {
  std::uint32_t size = sizeof(AudioObjectID);
  AudioObjectID id = kAudioObjectUnknown;
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  // The device is set only once the read has succeeded; either call's own error code is replaced.
  if (system.getPropertyData(kAudioObjectSystemObject, address, size, &id) != noErr ||
      system.unitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global,
                             0, &id, sizeof id) != noErr) {
    return kAudioHardwareBadDeviceError;
  }
  return noErr;
}

}  // namespace clockpipe::platform
