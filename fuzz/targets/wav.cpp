// Capture files as the LTC decoder reads them: the header's claims must never make it
// allocate or read more than the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> bytes(data, data + size);
  std::FILE* f = ::fmemopen(bytes.empty() ? nullptr : bytes.data(), bytes.size(), "rb");
  if (f == nullptr) return 0;
  WavReader wav;
  std::string error;
  if (!wav.open(f, "fuzz.wav", error)) return 0;
  float block[256];
  for (std::uint32_t c = 0; c < wav.channels && c < 4; ++c) {
    while (wav.readChannel(c, block, 256) > 0) {
    }
  }
  return 0;
}
