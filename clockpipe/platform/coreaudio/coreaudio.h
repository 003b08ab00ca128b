// The macOS frameworks as clockpipe's platform: CoreAudio for device properties,
// AudioToolbox for the HAL output unit, CoreMIDI for destinations and sending, CoreFoundation
// for texts and the run loop. Each call goes straight to the framework call of the same name;
// records cross unchanged, since platform.h lays them out as the frameworks do (checked in
// frameworks.h). The frameworks' own I/O thread calls the render callback.
#pragma once

#include <memory>

#include "platform/registry.h"

namespace clockpipe::platform::coreaudio {

// The registration of the "coreaudio" backend.
Backend backend();

std::unique_ptr<AudioSystem> makeAudio();
std::unique_ptr<MidiSystem> makeMidi();

}  // namespace clockpipe::platform::coreaudio
