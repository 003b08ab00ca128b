#include "playback/render.h"

#include <new>

#include "common/console.h"

namespace clockpipe {
namespace {

constexpr float kScale = 1.0f / 32768.0f;

// Runs on the device's real-time thread: `frames` ring frames from `src` into the output
// frames at `dst`, `chans` floats each.
void convert(const std::int16_t* src, std::int64_t frames, std::int64_t columns,
             const Routing& routing, float* dst, std::int64_t chans) {
  // Column j straight to channel j on a device with exactly that many channels: the run is
  // one flat conversion.
  if (routing.identity && columns == chans) {
    for (std::int64_t k = 0, m = frames * columns; k < m; ++k) dst[k] = float(src[k]) * kScale;
    return;
  }
  const std::int64_t* const channelOf = routing.channelOf.data();
  for (std::int64_t f = 0; f < frames; ++f, src += columns, dst += chans) {
    // Ascending columns: of two that name one channel, the later is heard.
    for (std::int64_t j = 0; j < columns; ++j) {
      const std::int64_t o = channelOf[j];
      if (o >= 0 && o < chans) dst[o] = float(src[j]) * kScale;
    }
  }
}

}  // namespace

Routing makeRouting(const std::vector<std::int64_t>& sel) {
  Routing r;
  try {
    r.channelOf.reserve(sel.size());
  } catch (const std::bad_alloc&) {
    fail("can't allocate the channel routing");
  }
  r.identity = true;
  for (std::size_t j = 0; j < sel.size(); ++j) {
    r.channelOf.push_back(sel[j] - 1);
    r.identity &= r.channelOf[j] == static_cast<std::int64_t>(j);
  }
  return r;
}

// Runs on the device's real-time thread.
platform::OSStatus render(void* inRefCon, platform::AudioUnitRenderActionFlags*,
                          const platform::AudioTimeStamp*, std::uint32_t,
                          std::uint32_t inNumberFrames, platform::AudioBufferList* ioData) {
  if (inRefCon == nullptr || ioData == nullptr || ioData->mNumberBuffers == 0 ||
      ioData->mBuffers[0].mData == nullptr) {
    return platform::noErr;
  }
  const auto& source = *static_cast<const RenderSource*>(inRefCon);
  platform::AudioBuffer& out = ioData->mBuffers[0];
  const auto chans = static_cast<std::int64_t>(out.mNumberChannels);
  auto frames = static_cast<std::int64_t>(inNumberFrames);
  // Never write past the memory the unit handed over, whatever the frame count says.
  if (chans > 0) {
    const std::int64_t fits = static_cast<std::int64_t>(out.mDataByteSize) / (4 * chans);
    if (fits < frames) frames = fits;
  }
  auto* dst = static_cast<float*>(out.mData);
  for (std::int64_t k = 0, n = frames * chans; k < n; ++k) dst[k] = 0.0f;

  SampleRing& ring = source.ring;
  const std::int64_t columns = ring.channels();
  const SampleRing::Readable ready = ring.readable(frames);
  convert(ready.run, ready.runFrames, columns, source.routing, dst, chans);
  convert(ready.wrapped, ready.wrappedFrames, columns, source.routing,
          dst + ready.runFrames * chans, chans);
  ring.endCall(frames, ready.frames());
  return platform::noErr;
}

}  // namespace clockpipe
