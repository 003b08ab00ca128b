// Track paths as they go into the upload's request target. What is written must be a plain
// request target (no space, no "?", "#" or "&" of its own) and percent-decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "document/upload.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // only upper-case digits are written
}

bool plain(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string encoded = deckrelay::percent_encode(path);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (plain(c)) {
      decoded += c;
      continue;
    }
    if (c != '%' || i + 2 >= encoded.size() || hexValue(encoded[i + 1]) < 0 ||
        hexValue(encoded[i + 2]) < 0) {
      std::abort();
    }
    decoded += static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
    i += 2;
  }
  if (decoded != path) std::abort();
  return 0;
}
