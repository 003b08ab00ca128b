/*
 * Lower-cases UTF-8 text one code point at a time, using a locale object of its own instead of the
 * process's global one. lowerCased takes each sequence through decodeUtf8, maps the code point and
 * writes it back with appendUtf8. Bytes that don't decode are copied unchanged, so malformed text
 * still comes through.
 */
#include "playback/text.h"

#include <locale.h>
#include <wctype.h>

namespace clockpipe {
namespace {

locale_t unicodeLocale() {
  // Created on the first call and kept for the life of the process. Null when neither name is
  // available; lowerCased then skips the towlower_l mapping.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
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
    // `min` is the smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80,
    // and is refused at the end as overlong.
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return -1;
  }
  // `len` may already be above 1 on this and later failures, so a caller must not advance by it
  // after -1.
  if (at + len > s.size()) return -1;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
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
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t len = 1;
    const std::int32_t cp = decodeUtf8(text, at, len);
    if (cp < 0) {
      // Advancing a single byte lets decoding pick up again at the next valid sequence.
      out.push_back(text[at]);
      at += 1;
      continue;
    }
    std::uint32_t lower = static_cast<std::uint32_t>(cp);
    if (cp == 0x130) {
      // Capital I with dot above lower-cases to i followed by a combining dot.
      appendUtf8('i', out);
      appendUtf8(0x307, out);
      at += len;
      continue;
    }
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = static_cast<std::uint32_t>(cp + 32);
    } else if (loc != static_cast<locale_t>(nullptr)) {
      lower = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    appendUtf8(lower, out);
    // Advances by the input's length, since the lower-case form may take a different number of
    // bytes.
    at += len;
  }
  return out;
}

}  // namespace clockpipe
