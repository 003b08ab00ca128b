#include "common/text.h"

#include <locale.h>
#include <wctype.h>
#if defined(__APPLE__)
#include <xlocale.h>  // macOS declares newlocale and towlower_l here
#endif

#include <algorithm>
#include <iterator>
#include <vector>

namespace clockpipe {
namespace {

struct CaseRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "common/case_ranges.inc"

template <std::size_t N>
bool inRanges(const CaseRange (&ranges)[N], std::int32_t cp) {
  if (cp < 0) return false;  // a byte that is not UTF-8
  const auto v = static_cast<std::uint32_t>(cp);
  const CaseRange* after =
      std::upper_bound(std::begin(ranges), std::end(ranges), v,
                       [](std::uint32_t x, const CaseRange& r) { return x < r.first; });
  return after != std::begin(ranges) && v <= std::prev(after)->last;
}

bool isCased(std::int32_t cp) {
  return inRanges(kCased, cp);
}
bool isCaseIgnorable(std::int32_t cp) {
  return inRanges(kCaseIgnorable, cp);
}

constexpr std::int32_t kCapitalSigma = 0x3A3;
constexpr std::uint32_t kFinalSigma = 0x3C2;

// A capital sigma ends a word when a cased letter comes before it and none after it, with
// only case-ignorable characters (apostrophes, combining marks, ...) in between: "ΑΣ" lowers
// to "ας", "ΑΣΑ" to "ασα", a lone "Σ" to "σ".
bool endsWord(const std::vector<std::int32_t>& cps, std::size_t at) {
  bool casedBefore = false;
  for (std::size_t k = at; k-- > 0;) {
    if (isCased(cps[k])) {
      casedBefore = true;
      break;
    }
    if (!isCaseIgnorable(cps[k])) break;
  }
  if (!casedBefore) return false;
  for (std::size_t k = at + 1; k < cps.size(); ++k) {
    if (isCased(cps[k])) return false;
    if (!isCaseIgnorable(cps[k])) break;
  }
  return true;
}

locale_t unicodeLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    }
    if (l == static_cast<locale_t>(nullptr)) {
      // macOS names its UTF-8 character types after the encoding alone.
      l = newlocale(LC_CTYPE_MASK, "UTF-8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

}  // namespace

// Decodes one UTF-8 sequence at `at`; -1 when the bytes there are not a valid sequence.
std::int32_t decodeUtf8(std::string_view s, std::size_t at, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  std::uint32_t cp;
  std::uint32_t min;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return -1;
  }
  if (at + len > s.size()) return -1;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return static_cast<std::int32_t>(cp);
}

void appendUtf8(std::uint32_t cp, std::string& out) {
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

std::string lowerCased(std::string_view text) {
  const locale_t loc = unicodeLocale();
  // Decoded first: whether a sigma ends a word depends on the characters on both sides.
  std::vector<std::int32_t> cps;    // -1 for a byte that is not UTF-8
  std::vector<std::size_t> starts;  // byte offset of each
  cps.reserve(text.size());
  starts.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t len = 1;
    std::int32_t cp = decodeUtf8(text, at, len);
    if (cp < 0) len = 1;
    cps.push_back(cp);
    starts.push_back(at);
    at += len;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const std::int32_t cp = cps[i];
    if (cp < 0) {
      out.push_back(text[starts[i]]);
      continue;
    }
    if (cp == 0x130) {
      // Capital I with dot above lower-cases to i followed by a combining dot.
      appendUtf8('i', out);
      appendUtf8(0x307, out);
      continue;
    }
    if (cp == kCapitalSigma && endsWord(cps, i)) {
      appendUtf8(kFinalSigma, out);
      continue;
    }
    std::uint32_t lower = static_cast<std::uint32_t>(cp);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = static_cast<std::uint32_t>(cp + 32);
    } else if (loc != static_cast<locale_t>(nullptr)) {
      lower = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    appendUtf8(lower, out);
  }
  return out;
}

std::optional<std::size_t> chooseByName(std::string_view requested,
                                        const std::vector<std::string>& names, EmptyRequest empty) {
  const std::string wanted = lowerCased(requested);
  std::vector<std::string> lowered;
  lowered.reserve(names.size());
  for (const std::string& name : names) lowered.push_back(lowerCased(name));
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (lowered[i] == wanted) return i;
  }
  if (wanted.empty() && empty == EmptyRequest::ContainedInNoName) return std::nullopt;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (lowered[i].find(wanted) != std::string::npos) return i;
  }
  return std::nullopt;
}

}  // namespace clockpipe
