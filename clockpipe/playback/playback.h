// The audio playback mode.
#pragma once

namespace clockpipe {

// Finds the device, starts the output unit, writes the "ok " line, starts the reader and runs
// the watchdog until the input is played out (status 0), the device is gone or silent
// (status 1), or start-up fails (status 1). Never returns.
[[noreturn]] void runPlayback();

}  // namespace clockpipe
