/*
 * Stores received MIDI packets in two forms, text records appended to a log and running totals in
 * a mapped file. Both constructors create a missing file and end the process on failure, so later
 * calls use the descriptor or mapping unchecked. The arrival time in a record comes from the
 * caller.
 */
#include "platform/sim/sim_midi_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/sim/description.h"

namespace clockpipe::platform::sim {

std::uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

PacketLog::PacketLog(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)), path_(path) {
  if (fd_ < 0) machineFailed("can't open the MIDI log " + path + ": " + std::strerror(errno));
  record_.reserve(64 + 3 * 256);
}

void PacketLog::append(std::uint64_t arrivedNs, const std::string& client, const std::string& port,
                       const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  record_.clear();
  record_.append(std::to_string(arrivedNs));
  record_.push_back('\t');
  record_.append(client);
  record_.push_back('\t');
  record_.append(port);
  record_.push_back('\t');
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) record_.push_back(' ');
    record_.push_back(kHex[data[i] >> 4]);
    record_.push_back(kHex[data[i] & 15]);
  }
  record_.push_back('\n');
  const char* p = record_.data();
  std::size_t left = record_.size();
  // A write may take only part of the record: if 25 of 40 bytes go out, p and left move on to the
  // last 15. An interrupted call is repeated from the same place.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) machineFailed("can't write the MIDI log " + path_ + ": " + std::strerror(errno));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

PacketTally::PacketTally(const std::string& path) : totals_(nullptr) {
  constexpr std::size_t kSize = 3 * sizeof(std::uint64_t);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) machineFailed("can't open the MIDI tally " + path + ": " + std::strerror(errno));
  // A new file becomes 24 zero bytes, so its totals start at 0; a file already that long keeps its
  // totals, and add counts on from them.
  if (::ftruncate(fd, kSize) != 0) {
    machineFailed("can't size the MIDI tally " + path + ": " + std::strerror(errno));
  }
  // MAP_SHARED carries add's stores into the file, and the mapping outlives the descriptor closed
  // below.
  void* map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED)
    machineFailed("can't map the MIDI tally " + path + ": " + std::strerror(errno));
  ::close(fd);
  totals_ = static_cast<std::uint64_t*>(map);
}

}  // namespace clockpipe::platform::sim
