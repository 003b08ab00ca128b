// Reads a capture of 32-bit float frames as it is written (a FIFO, or a file) and checks the
// sequence code in streaming fashion: silent frames (the device's silence before and between
// data) are skipped; every other frame must be the next of the sequence. Prints one line of
// figures and exits 1 on any loss, repeat, reorder or damaged frame, or when fewer frames than
// expected came.
//   seq_check CAPTURE EXPECTED_FRAMES
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sequence.h"

namespace {

bool readAll(std::FILE* f, void* to, std::size_t n) {
  return std::fread(to, 1, n, f) == n;
}

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

// Skips the WAV or RF64 header up to the data chunk's payload; false when there is none.
bool toData(std::FILE* f, int& channels) {
  unsigned char riff[12];
  if (!readAll(f, riff, 12)) return false;
  if (std::memcmp(riff, "RIFF", 4) != 0 && std::memcmp(riff, "RF64", 4) != 0) return false;
  for (;;) {
    unsigned char head[8];
    if (!readAll(f, head, 8)) return false;
    const std::uint32_t size = le32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) return true;
    std::vector<unsigned char> body(size + (size & 1));
    if (!readAll(f, body.data(), body.size())) return false;
    if (std::memcmp(head, "fmt ", 4) == 0 && size >= 4) channels = body[2] | (body[3] << 8);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: seq_check CAPTURE EXPECTED_FRAMES\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  const std::uint64_t expected = std::strtoull(argv[2], nullptr, 0);
  int channels = 0;
  if (!toData(f, channels) || channels != soak::kChannels) {
    std::fprintf(stderr, "seq_check: not a capture of %d channels\n", soak::kChannels);
    return 2;
  }
  std::uint64_t next = 0, silent = 0, faults = 0, total = 0;
  std::vector<float> block(std::size_t(1) << 16);
  const std::size_t blockFrames = block.size() / soak::kChannels;
  for (;;) {
    const std::size_t got =
        std::fread(block.data(), sizeof(float) * soak::kChannels, blockFrames, f);
    if (got == 0) break;
    total += got;
    for (std::size_t i = 0; i < got; ++i) {
      const float* frame = block.data() + i * soak::kChannels;
      bool quiet = true;
      for (int c = 0; c < soak::kChannels; ++c) quiet &= frame[c] == 0.0f;
      if (quiet) {
        ++silent;
        continue;
      }
      bool match = true;
      for (int c = 0; c < soak::kChannels; ++c) {
        match &= std::lround(frame[c] * 32768.0f) == soak::sample(next, c);
      }
      if (!match) {
        if (faults < 5) {
          std::fprintf(stderr, "seq_check: frame %llu of the capture is not sequence frame %llu\n",
                       static_cast<unsigned long long>(total - got + i),
                       static_cast<unsigned long long>(next));
        }
        ++faults;
        // Resynchronise on what came, so that one fault is counted once.
        std::uint64_t v = 0;
        for (int c = 0; c < 4; ++c) {
          v |= std::uint64_t(static_cast<std::uint16_t>(std::lround(frame[c] * 32768.0f)))
               << (16 * c);
        }
        next = v;  // the frame after the one that came
        continue;
      }
      ++next;
    }
  }
  std::fclose(f);
  const bool whole = faults == 0 && next == expected;
  std::printf("frames %llu  silent %llu  faults %llu  expected %llu  %s\n",
              static_cast<unsigned long long>(next), static_cast<unsigned long long>(silent),
              static_cast<unsigned long long>(faults), static_cast<unsigned long long>(expected),
              whole ? "complete" : "INCOMPLETE");
  return whole ? 0 : 1;
}
