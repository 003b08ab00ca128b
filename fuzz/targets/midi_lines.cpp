// Hex byte lines from standard input, through the line splitter and into the packet that goes
// to the destination. However the pipe cuts the input, the packets must be the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "midi/hex_lines.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kStore = 1024;  // the MIDI mode's byte buffer
constexpr std::size_t kPacket = 256;

using Packet = std::vector<std::uint8_t>;

// The packets a run would send: one per line that held at least one byte.
std::vector<Packet> packets(const std::uint8_t* data, std::size_t size, std::uint64_t cutSeed) {
  std::uint8_t store[kStore];
  clockpipe::HexLineParser parser(store, kStore);
  std::vector<Packet> sent;
  const auto onLine = [&](std::size_t count) {
    if (count == 0) return;
    clockpipe::platform::MIDIPacketList list;
    std::memset(&list, 0, sizeof list);
    auto* packet = clockpipe::platform::midiPacketListInit(&list);
    const std::size_t length = std::min(count, kPacket);
    if (clockpipe::platform::midiPacketListAdd(&list, sizeof list, packet, 0, length, store) ==
            nullptr ||
        list.numPackets != 1 || list.packet[0].length != length) {
      std::abort();
    }
    sent.emplace_back(list.packet[0].data, list.packet[0].data + length);
  };
  std::size_t at = 0;
  while (at < size) {
    // Cut lengths from a small generator seeded by the input: 1 to 16 bytes, or all at once.
    cutSeed = cutSeed * 6364136223846793005ull + 1442695040888963407ull;
    const std::size_t piece = cutSeed == 0 ? size : 1 + (cutSeed >> 60);
    const std::size_t n = std::min(piece, size - at);
    // Each piece in a block of its own, so a read past its end is caught.
    const std::unique_ptr<char[]> block(new char[n]);
    std::memcpy(block.get(), data + at, n);
    parser.feed(block.get(), n, onLine);
    at += n;
  }
  parser.finish(onLine);
  return sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<Packet> whole = packets(data, size, 0);
  std::uint64_t seed = size;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) seed = seed * 131 + data[i];
  if (packets(data, size, seed | 1) != whole) std::abort();
  for (const Packet& p : whole) {
    if (p.empty() || p.size() > kPacket) std::abort();
  }
  return 0;
}
