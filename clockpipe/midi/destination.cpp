#include "midi/destination.h"

#include <cstdint>

namespace clockpipe {
namespace {

// Decodes one well-formed UTF-8 sequence at text[i]; 0 when there is none (a stray byte).
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool within(char32_t cp, char32_t lo, char32_t hi) {
  return cp >= lo && cp <= hi;
}

// Simple case mapping of the scripts device names are written in. Anything else is kept.
char32_t lowerLetter(char32_t cp) {
  if (within(cp, 'A', 'Z')) return cp + 32;
  if (cp < 0xC0) return cp;
  if (within(cp, 0xC0, 0xDE) && cp != 0xD7) return cp + 32;  // Latin-1
  if (within(cp, 0x100, 0x12F) || within(cp, 0x132, 0x137) || within(cp, 0x14A, 0x177)) {
    return (cp % 2 == 0) ? cp + 1 : cp;  // Latin Extended-A, upper case at even points
  }
  if (within(cp, 0x139, 0x148) || within(cp, 0x179, 0x17E)) return (cp % 2 == 1) ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp == 0x386) return 0x3AC;
  if (within(cp, 0x388, 0x38A)) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 63;
  if (within(cp, 0x391, 0x3AB) && cp != 0x3A2) return cp + 32;  // Greek
  if (within(cp, 0x400, 0x40F)) return cp + 80;                 // Cyrillic
  if (within(cp, 0x410, 0x42F)) return cp + 32;
  if (within(cp, 0x460, 0x481) || within(cp, 0x48A, 0x4BF) || within(cp, 0x4D0, 0x52F)) {
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  if (within(cp, 0x531, 0x556)) return cp + 48;  // Armenian
  if (within(cp, 0x1E00, 0x1E95) || within(cp, 0x1EA0, 0x1EFF)) return (cp % 2 == 0) ? cp + 1 : cp;
  if (cp == 0x1E9E) return 0xDF;                   // capital sharp s
  if (within(cp, 0x2160, 0x216F)) return cp + 16;  // Roman numerals
  if (within(cp, 0x24B6, 0x24CF)) return cp + 26;  // circled letters
  if (within(cp, 0xFF21, 0xFF3A)) return cp + 32;  // fullwidth Latin
  return cp;
}

}  // namespace

std::string lowerName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode(text, i, cp);
    if (len == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (cp == 0x130) {
      // Capital I with dot: its lower case is i followed by a combining dot above.
      out.push_back('i');
      encode(0x307, out);
    } else {
      encode(lowerLetter(cp), out);
    }
    i += len;
  }
  return out;
}

std::optional<std::size_t> chooseDestination(
    std::string_view requested, std::size_t count,
    const std::function<std::string(std::size_t)>& nameAt) {
  const std::string wanted = lowerName(requested);
  for (std::size_t i = 0; i < count; ++i) {
    if (lowerName(nameAt(i)) == wanted) return i;
  }
  if (wanted.empty()) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    if (lowerName(nameAt(i)).find(wanted) != std::string::npos) return i;
  }
  return std::nullopt;
}

}  // namespace clockpipe
