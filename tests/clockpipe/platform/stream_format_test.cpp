// The stream format check every emulating backend applies to the format it is given.
#include "platform/stream_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

namespace clockpipe::platform {
namespace {

// The format a caller sets, spelled out here rather than built by the helper under test.
AudioStreamBasicDescription stereoFloat() {
  // In field order after the flags: bytes per packet, frames per packet, bytes per frame,
  // channels, bits per channel, reserved. Two channels of 4 bytes give the frame size of 8, and
  // one frame makes a packet.
  return {48000.0,
          kAudioFormatLinearPCM,
          kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
          8,
          1,
          8,
          2,
          32,
          0};
}

TEST(StreamFormat, TheFloatFormatAndNothingElse) {
  struct Case {
    const char* what;
    std::function<void(AudioStreamBasicDescription&)> change;
    bool accepted;
  };
  // Where a case changes the channel count, it sets the frame and packet sizes to match, so that
  // the count alone decides. With no channels the sizes are 0, which still equals 4 bytes a
  // channel, and the format must be refused all the same.
  const Case cases[] = {
      {"interleaved float, two channels", [](auto&) {}, true},
      {"any rate: each backend has its own rule", [](auto& f) { f.mSampleRate = -1.0; }, true},
      {"one channel",
       [](auto& f) { f.mChannelsPerFrame = 1, f.mBytesPerFrame = f.mBytesPerPacket = 4; }, true},
      {"no channels",
       [](auto& f) { f.mChannelsPerFrame = 0, f.mBytesPerFrame = f.mBytesPerPacket = 0; }, false},
      {"integer samples", [](auto& f) { f.mFormatFlags = kAudioFormatFlagIsPacked; }, false},
      {"not interleaved", [](auto& f) { f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved; },
       false},
      {"not linear PCM", [](auto& f) { f.mFormatID = 0x61616320; }, false},
      {"64-bit samples", [](auto& f) { f.mBitsPerChannel = 64; }, false},
      {"two frames a packet", [](auto& f) { f.mFramesPerPacket = 2, f.mBytesPerPacket = 16; },
       false},
      {"frame size not four bytes a channel",
       [](auto& f) { f.mBytesPerFrame = f.mBytesPerPacket = 6; }, false},
      {"packet size not the frame size", [](auto& f) { f.mBytesPerPacket = 16; }, false},
      // 4 × 0x40000001 is 0x100000004: cut to 32 bits it is 4, a one-channel frame.
      {"a channel count whose frame size wraps 32 bits",
       [](auto& f) { f.mChannelsPerFrame = 0x40000001u, f.mBytesPerFrame = f.mBytesPerPacket = 4; },
       false},
      {"the largest channel count that fits",
       [](auto& f) {
         // 4 × 0x3FFFFFFF is 0xFFFFFFFC; one channel more would need 0x100000000, which is beyond
         // 32 bits.
         f.mChannelsPerFrame = 0x3FFFFFFFu, f.mBytesPerFrame = f.mBytesPerPacket = 0xFFFFFFFCu;
       },
       true},
  };
  for (const Case& c : cases) {
    // Starts afresh for each case, so no change carries over into the next.
    AudioStreamBasicDescription f = stereoFloat();
    c.change(f);
    EXPECT_EQ(isFloatFormat(f), c.accepted) << c.what;
  }
}

TEST(StreamFormat, TheHelperBuildsTheFormatCallersSpellOut) {
  const AudioStreamBasicDescription made = floatFormat(48000.0, 2);
  const AudioStreamBasicDescription spelled = stereoFloat();
  // Comparing raw bytes covers the reserved field too, and works because one double and eight
  // 32-bit fields leave no padding.
  EXPECT_EQ(std::memcmp(&made, &spelled, sizeof made), 0);
  // At the largest count the helper's own multiplication has to stay within 32 bits for the check
  // to accept the result.
  EXPECT_TRUE(isFloatFormat(floatFormat(44100.0, 0x3FFFFFFFu)));
}

}  // namespace
}  // namespace clockpipe::platform
