// Reading the texts of the audio playback options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clockpipe {

// The "--channels" text as 1-based channel numbers, in order, duplicates kept. Pieces that
// are not plain decimal integers are skipped without a message.
std::vector<std::int64_t> readChannels(std::string_view text);

// The "--ring-ms" text as milliseconds: 1000 when absent, unreadable, infinite or not a number.
double readRingMs(const std::optional<std::string>& text);

// A rate as messages write it: the shortest text that reads back as the same value, with
// ".0" after a whole number (48000.0).
std::string formatRate(double value);

}  // namespace clockpipe
