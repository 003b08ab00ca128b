// What a simulated MIDI destination keeps of the packets it receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace clockpipe::platform::sim {

// Appends one text record per packet to a file, each with a single write(2) on an O_APPEND
// descriptor, so a test can watch the file while clockpipe runs and nothing waits in a
// buffer when the process ends with _Exit. A record is
//   <CLOCK_MONOTONIC nanoseconds> TAB <client name> TAB <port name> TAB <bytes as hex> LF
// with the bytes as two lower-case hex digits each, separated by one space.
class PacketLog {
 public:
  explicit PacketLog(const std::string& path);  // ends the process if the file can't be opened
  void append(std::uint64_t arrivedNs, const std::string& client, const std::string& port,
              const std::uint8_t* data, std::size_t size);

 private:
  int fd_;
  std::string path_;
  std::string record_;
};

// Running totals in a 24-byte file mapped into memory: packet count, byte count and the sum
// of all bytes, each a little-endian unsigned 64-bit number. Costs a few stores per packet,
// which is what a throughput run needs, and the totals are in the file at any moment.
class PacketTally {
 public:
  explicit PacketTally(const std::string& path);  // ends the process if the file can't be mapped
  void add(const std::uint8_t* data, std::size_t size) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += data[i];
    totals_[0] += 1;
    totals_[1] += size;
    totals_[2] += sum;
  }

 private:
  std::uint64_t* totals_;
};

// CLOCK_MONOTONIC in nanoseconds: the clock the records carry, shared by every process.
std::uint64_t monotonicNs();

}  // namespace clockpipe::platform::sim
