// The audio playback mode.
#pragma once

#include "platform/platform.h"

namespace clockpipe {

// Finds the device, starts the output unit, writes the "ok " line, starts the reader and runs
// the watchdog until the input is played out (status 0), the device is gone or silent
// (status 1), or start-up fails (status 1). Never returns.
[[noreturn]] void runPlayback();

// False only when the device's alive state was read and is 0: a failed read counts as alive.
bool deviceAlive(platform::AudioObjectID device);

}  // namespace clockpipe
