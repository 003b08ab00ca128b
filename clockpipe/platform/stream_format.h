// The one stream format clockpipe plays: interleaved 32-bit float, packed, one frame per
// packet. The playback mode asks for it, and every backend that emulates the HAL output unit
// checks it with the same rule.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace clockpipe::platform {

// The format at `rate` with `channels` channels. `channels` is at most 1,073,741,823, so that
// 4 bytes each fit the 32-bit frame size (platform.h, "Counts").
constexpr AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels) {
  return {rate,
          kAudioFormatLinearPCM,
          kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
          4 * channels,
          1,
          4 * channels,
          channels,
          32,
          0};
}

// True for that format with at least one channel, whatever its rate (each backend has its own
// rule for rates). The frame size is compared in 64 bits: a channel count whose 4 bytes each
// wrap the 32-bit field is not a frame this format can have.
constexpr bool isFloatFormat(const AudioStreamBasicDescription& f) {
  return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0 &&
         (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0 && f.mBitsPerChannel == 32 &&
         f.mFramesPerPacket == 1 && f.mChannelsPerFrame >= 1 &&
         std::uint64_t{f.mBytesPerFrame} == 4 * std::uint64_t{f.mChannelsPerFrame} &&
         f.mBytesPerPacket == f.mBytesPerFrame;
}

}  // namespace clockpipe::platform
