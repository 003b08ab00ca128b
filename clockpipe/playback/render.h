// The render callback: ring frames to the selected output channels, as 32-bit floats.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "playback/ring.h"

namespace clockpipe {

// Where each column of a ring frame goes.
struct Routing {
  std::vector<std::int64_t> channelOf;  // entry j: the 0-based output channel of column j
  bool identity = false;                // column j goes to channel j for every j
};

// The routing of the 1-based channel list `sel`. A list too long to allocate ends the process
// through `fail`.
Routing makeRouting(const std::vector<std::int64_t>& sel);

// Everything render reads, handed to it as its reference value (`inRefCon`): the ring it
// drains and where the ring's columns go. Lives as long as the unit may call render.
struct RenderSource {
  SampleRing& ring;
  const Routing routing;
};

// Runs on the device's real-time thread. `inRefCon` is a RenderSource. Never waits, never
// allocates, prints nothing; always returns 0.
platform::OSStatus render(void* inRefCon, platform::AudioUnitRenderActionFlags* ioActionFlags,
                          const platform::AudioTimeStamp* inTimeStamp, std::uint32_t inBusNumber,
                          std::uint32_t inNumberFrames, platform::AudioBufferList* ioData);

}  // namespace clockpipe
