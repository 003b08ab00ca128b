// The sequence code of the soak runs: frame i of the stream carries i + 1 in its first four
// channels (16 bits each, low first) and the complement of those in the next four, so that no
// frame of the stream is silent and any loss, repeat or reorder shows in one frame.
#pragma once

#include <cstdint>

namespace soak {

constexpr int kChannels = 8;

inline std::int16_t sample(std::uint64_t frame, int channel) {
  const auto word = static_cast<std::uint16_t>((frame + 1) >> (16 * (channel % 4)));
  return static_cast<std::int16_t>(channel < 4 ? word : static_cast<std::uint16_t>(~word));
}

}  // namespace soak
