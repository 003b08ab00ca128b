// The --channels text: any bytes the application may put on the command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::int64_t> sel = clockpipe::readChannels(text);
  // Every number comes from its own comma-separated piece.
  std::size_t pieces = 1;
  for (const char c : text) pieces += c == ',';
  if (sel.size() > pieces) std::abort();
  return 0;
}
