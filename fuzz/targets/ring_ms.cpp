// The --ring-ms text, and the ring size it leads to at any rate the device may report.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/options.h"
#include "playback/ring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes, when there are that many, are the device's rate as a double.
  double rate = 48000.0;
  if (size >= sizeof rate) {
    std::memcpy(&rate, data, sizeof rate);
    data += sizeof rate;
    size -= sizeof rate;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const double ms = clockpipe::readRingMs(text);
  if (!std::isfinite(ms)) std::abort();
  if (const std::optional<std::int64_t> frames = clockpipe::ringFrames(rate, ms)) {
    if (*frames < 1024) std::abort();
  }
  return 0;
}
