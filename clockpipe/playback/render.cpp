#include "playback/render.h"

#include <algorithm>
#include <cstdlib>

#include "playback/console.h"
#include "playback/ring.h"

namespace clockpipe {
namespace {

// Set with selPtr: column j goes to channel j for every j.
bool identityRouting = false;

}  // namespace

void createRouting(const std::vector<std::int64_t>& sel) {
  auto* table = static_cast<std::int64_t*>(std::malloc(sel.size() * sizeof(std::int64_t)));
  if (table == nullptr) fail("can't allocate the channel routing");
  for (std::size_t j = 0; j < sel.size(); ++j) table[j] = sel[j] - 1;
  std::free(selPtr);
  selPtr = table;
  identityRouting = true;
  for (std::size_t j = 0; j < sel.size(); ++j) identityRouting &= table[j] == std::int64_t(j);
}

// Runs on the device's real-time thread.
platform::OSStatus render(void*, platform::AudioUnitRenderActionFlags*,
                          const platform::AudioTimeStamp*, std::uint32_t,
                          std::uint32_t inNumberFrames, platform::AudioBufferList* ioData) {
  if (ioData == nullptr || ioData->mNumberBuffers == 0 || ioData->mBuffers[0].mData == nullptr) {
    return platform::noErr;
  }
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

  constexpr float kScale = 1.0f / 32768.0f;
  std::lock_guard<RingLock> hold(lock);
  const std::int64_t have = counters[buffered];
  const std::int64_t n = have < frames ? have : frames;
  const std::int64_t cols = nSel;
  const std::int64_t cap = ringCap;
  const std::int16_t* const ring = ringBuf;
  const std::int64_t* const route = selPtr;
  // Column j straight to channel j on a device with exactly nSel channels: a run of frames is
  // one flat conversion.
  const bool straight = identityRouting && cols == chans;
  std::int64_t r = counters[readPos];
  for (std::int64_t i = 0; i < n;) {
    const std::int64_t run = std::min(n - i, cap - r);
    const std::int16_t* src = ring + r * cols;
    float* frame = dst + i * chans;
    if (straight) {
      for (std::int64_t k = 0, m = run * cols; k < m; ++k) frame[k] = float(src[k]) * kScale;
    } else {
      for (std::int64_t f = 0; f < run; ++f, src += cols, frame += chans) {
        for (std::int64_t j = 0; j < cols; ++j) {
          const std::int64_t o = route[j];
          if (o >= 0 && o < chans) frame[o] = float(src[j]) * kScale;
        }
      }
    }
    i += run;
    r += run;
    if (r == cap) r = 0;
  }
  counters[readPos] = r;
  counters[buffered] = have - n;
  counters[played] += n;
  if (have < frames && counters[played] > 0) counters[underruns] += 1;
  counters[calls] += 1;
  return platform::noErr;
}

}  // namespace clockpipe
