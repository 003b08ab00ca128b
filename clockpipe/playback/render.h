// The render callback: ring frames to the selected output channels, as 32-bit floats.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace clockpipe {

// The routing table: entry j is the 0-based output channel that receives column j.
inline std::int64_t* selPtr = nullptr;

// Builds `selPtr` from the 1-based channel list (nSel entries). Called once at start-up,
// right after the ring.
void createRouting(const std::vector<std::int64_t>& sel);

// Runs on the device's real-time thread. Takes `lock` and nothing else, allocates nothing,
// prints nothing; always returns 0.
platform::OSStatus render(void* inRefCon, platform::AudioUnitRenderActionFlags* ioActionFlags,
                          const platform::AudioTimeStamp* inTimeStamp, std::uint32_t inBusNumber,
                          std::uint32_t inNumberFrames, platform::AudioBufferList* ioData);

}  // namespace clockpipe
