/*
 * Turns option texts into numbers, and a rate back into text. A bad channel piece is dropped and a
 * bad ring length becomes the default, both without a message. readChannels cuts at commas, then
 * passes each piece through strip and readInteger. Ranges are not checked here, so zero and
 * negative numbers reach the caller.
 */
#include "common/options.h"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>  // macOS declares newlocale and strtod_l here
#endif

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace clockpipe {
namespace {

// Tab and the Unicode space separators (general category Zs).
bool isSpace(std::int32_t cp) {
  return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view strip(std::string_view piece) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < piece.size()) {
    std::size_t len = 0;
    const std::int32_t cp = decodeUtf8(piece, start, len);
    if (cp < 0 || !isSpace(cp)) break;
    start += len;
  }
  piece.remove_prefix(start);
  // Trailing: find the start of the last sequence and test it.
  while (!piece.empty()) {
    std::size_t at = piece.size() - 1;
    // Steps back over at most three continuation bytes, the most a UTF-8 sequence has after its
    // lead byte.
    while (at > 0 && (static_cast<unsigned char>(piece[at]) & 0xC0) == 0x80 &&
           piece.size() - at < 4) {
      --at;
    }
    std::size_t len = 0;
    const std::int32_t cp = decodeUtf8(piece, at, len);
    if (cp < 0 || at + len != piece.size() || !isSpace(cp)) break;
    piece.remove_suffix(len);
  }
  return piece;
}

std::optional<std::int64_t> readInteger(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  // Magnitudes are accumulated negatively so that the most negative value fits.
  std::int64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Division truncates toward zero, so the limit is exact: at -922337203685477580 a further 8
    // gives the minimum and passes, while a 9 is refused before the multiplication can overflow.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is refused without a minus
    // sign.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// Made once and kept, so that strtod_l reads a point as the decimal mark whatever locale the
// process has set.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::vector<std::int64_t> readChannels(std::string_view text) {
  std::vector<std::int64_t> sel;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) {
      if (const auto n = readInteger(strip(piece))) sel.push_back(*n);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return sel;
}

double readRingMs(const std::optional<std::string>& text) {
  constexpr double kDefault = 1000.0;
  if (!text || text->empty()) return kDefault;
  const char first = (*text)[0];
  // strtod would skip leading white space and accept the rest; here such a text counts as
  // unreadable.
  if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' ||
      first == '\r') {
    return kDefault;
  }
  const char* begin = text->c_str();
  char* end = nullptr;
  const double value = cLocale() != static_cast<locale_t>(nullptr)
                           ? strtod_l(begin, &end, cLocale())
                           : std::strtod(begin, &end);
  // A text with a NUL inside can't come from a command line, but would stop strtod early.
  if (end != begin + text->size()) return kDefault;
  if (!std::isfinite(value)) return kDefault;
  return value;
}

std::string formatRate(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  // 48000 comes out as 48000 and gains .0; 100000 comes out as 1e+05, already marked by its e, and
  // the n keeps nan and inf unchanged.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace clockpipe
