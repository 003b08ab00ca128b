// Standard input through the ring in one process, with no device: the reader thread fills the
// ring from descriptor 0 while this thread calls render back to back, as fast as it can,
// until the input has ended and everything has been taken. Prints the frames taken.
//   clockpipe_ring_throughput CHANNELS [FRAMES_PER_CALL]    (default 512)
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "playback/render.h"
#include "playback/ring.h"

int main(int argc, char** argv) {
  using namespace clockpipe;
  const long channels = argc > 1 ? std::atol(argv[1]) : 2;
  const long frames = argc > 2 ? std::atol(argv[2]) : 512;
  if (channels < 1 || channels > 64 || frames < 1 || frames > 65536) {
    std::fprintf(stderr, "usage: clockpipe_ring_throughput CHANNELS [FRAMES_PER_CALL]\n");
    return 2;
  }
  std::vector<std::int64_t> sel;
  for (long c = 1; c <= channels; ++c) sel.push_back(c);
  std::unique_ptr<SampleRing> ring = SampleRing::create(channels, 48000, 1000);
  RenderSource source{*ring, makeRouting(sel)};
  std::thread reader([&] { ring->readInput(0); });

  std::vector<float> out(static_cast<std::size_t>(frames * channels));
  platform::AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {static_cast<std::uint32_t>(channels),
                      static_cast<std::uint32_t>(out.size() * sizeof(float)), out.data()};
  for (;;) {
    const bool ended = ring->ended();
    render(&source, nullptr, nullptr, 0, static_cast<std::uint32_t>(frames), &list);
    if (ended && ring->counts().buffered == 0) break;
  }
  reader.join();
  std::printf("%lld\n", static_cast<long long>(ring->counts().played));
  return 0;
}
