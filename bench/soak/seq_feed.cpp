// Writes N sequence-coded frames of 8 16-bit channels to standard output in writes of random
// sizes (cut anywhere, frames included), as an application feeding clockpipe might.
//   seq_feed FRAMES [SEED]
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sequence.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: seq_feed FRAMES [SEED]\n");
    return 2;
  }
  const std::uint64_t frames = std::strtoull(argv[1], nullptr, 0);
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 1);
  std::uniform_int_distribution<std::size_t> size(1, 1 << 16);

  constexpr std::size_t kFrameBytes = soak::kChannels * 2;
  constexpr std::size_t kBlockFrames = 1 << 14;
  std::vector<unsigned char> block(kBlockFrames * kFrameBytes);
  std::uint64_t next = 0;  // first frame not yet encoded
  std::size_t have = 0, at = 0;
  while (next < frames || at < have) {
    if (at == have) {
      const std::uint64_t n = std::min<std::uint64_t>(kBlockFrames, frames - next);
      for (std::uint64_t f = 0; f < n; ++f) {
        for (int c = 0; c < soak::kChannels; ++c) {
          const auto v = static_cast<std::uint16_t>(soak::sample(next + f, c));
          block[f * kFrameBytes + c * 2] = static_cast<unsigned char>(v & 0xff);
          block[f * kFrameBytes + c * 2 + 1] = static_cast<unsigned char>(v >> 8);
        }
      }
      next += n;
      have = n * kFrameBytes;
      at = 0;
    }
    const std::size_t want = std::min(size(rng), have - at);
    const ssize_t put = ::write(1, block.data() + at, want);
    if (put < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "seq_feed: %s\n", std::strerror(errno));
      return 1;
    }
    at += static_cast<std::size_t>(put);
  }
  return 0;
}
