// Host texts (titles, paths, names) written as JSON strings into the deck document. Whatever
// bytes the host answers, the result must be one JSON string; for valid UTF-8 it must read
// back, through a JSON reader of its own, to the same code points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "document/deck_document.h"

namespace {

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1Fu, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0Fu, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string written = deckrelay::esc(bytes);
  if (written.size() < 2 || written.front() != '"' || written.back() != '"') std::abort();
  for (const char c : written) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();  // no raw control character
  }
  if (validUtf8(bytes)) {
    const nlohmann::json read = nlohmann::json::parse(written, nullptr, false);
    if (read.is_discarded() || !read.is_string() || read.get<std::string>() != bytes) {
      std::abort();
    }
  }
  return 0;
}
