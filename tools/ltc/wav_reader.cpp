/*
 * Walks the chunks of a RIFF or RF64 file up to its data chunk, then hands out one channel at a
 * time as floats. Opening by path only opens the stream and passes it to the other open, which
 * leaves the stream at the first sample byte. From there readChannel moves the stream forward and
 * counts down left_, so each call consumes whole frames of all channels and a second channel of
 * the same frames needs the file opened again.
 */
#include "wav_reader.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// No format record comes near this; a larger one is a broken header, not a format.
constexpr std::uint64_t kMaxFormatBytes = 4096;
// RF64 puts this in the 32-bit size fields whose real value lives in the ds64 chunk.
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFFu;

// Starts from the highest byte, p[7], so that p[0] ends up lowest: little-endian whatever the byte
// order of the host.
std::uint64_t u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
std::uint32_t u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Skips `n` bytes: a seek where the stream allows one, reading them otherwise (a pipe).
bool skip(std::FILE* f, std::uint64_t n) {
  // The limit keeps the offset within a signed 32-bit off_t. Larger skips, and streams that refuse
  // to seek, go through the read loop below, which also notices when the stream ends early.
  if (n <= 0x7FFFFFFF && ::fseeko(f, static_cast<off_t>(n), SEEK_CUR) == 0) return true;
  unsigned char sink[4096];
  while (n > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof sink));
    if (std::fread(sink, 1, want, f) != want) return false;
    n -= want;
  }
  return true;
}

}  // namespace

bool WavReader::open(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "can't open " + path;
    return false;
  }
  return open(f, path, error);
}

bool WavReader::open(std::FILE* stream, const std::string& name, std::string& error) {
  // A reader can be opened again; the earlier stream is closed here. From the next line on the new
  // one is owned even if opening fails, and the destructor or the next open closes it.
  if (file != nullptr) std::fclose(file);
  file = stream;
  // How many bytes the file holds, where it can tell; every size it claims is held to it.
  std::optional<std::uint64_t> total;
  // A pipe can't seek, so total stays empty, holds() accepts every size, and only short reads
  // reveal a truncated stream.
  if (::fseeko(file, 0, SEEK_END) == 0) {
    const off_t end = ::ftello(file);
    if (end < 0 || ::fseeko(file, 0, SEEK_SET) != 0) {
      error = "can't read " + name;
      return false;
    }
    total = static_cast<std::uint64_t>(end);
  }
  std::uint64_t at = 0;
  // Captures `at` by reference, so it has to be kept equal to the stream position. It never passes
  // total, which keeps the unsigned subtraction from wrapping.
  const auto holds = [&](std::uint64_t bytes) { return !total || bytes <= *total - at; };

  unsigned char head[12];
  if (std::fread(head, 1, 12, file) != 12 ||
      (std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    error = name + " is not a WAV file";
    return false;
  }
  at = 12;
  const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
  std::optional<std::uint64_t> ds64DataBytes;
  bool haveFormat = false;
  for (;;) {
    unsigned char chunk[8];
    if (std::fread(chunk, 1, 8, file) != 8) {
      error = name + " has no data chunk";
      return false;
    }
    at += 8;
    const std::uint64_t size = u32(chunk + 4);
    // Chunks are padded to an even length: a size of 5 takes 6 bytes. The 64-bit sum keeps
    // 0xFFFFFFFF from wrapping to 0.
    const std::uint64_t padded = size + (size & 1);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        error = name + ": data before fmt";
        return false;
      }
      std::uint64_t dataBytes = size;
      if (rf64 && size == kSizeInDs64) {
        if (!ds64DataBytes) {
          error = name + ": an RF64 data chunk without its ds64 size";
          return false;
        }
        dataBytes = *ds64DataBytes;
      }
      if (!holds(dataBytes)) {
        error =
            name + " is cut short: its data chunk claims " + std::to_string(dataBytes) + " bytes";
        return false;
      }
      // An incomplete frame at the end is dropped: 10 bytes of 16-bit stereo, 4 bytes a frame,
      // give 2 frames. The divisor can't be 0, because the fmt branch has refused 0 channels and
      // other sample widths.
      frames = dataBytes / (channels * (bits / 8u));
      left_ = frames;
      return true;
    }
    if (!holds(padded)) {
      error = name + " is cut short: a chunk claims " + std::to_string(size) + " bytes";
      return false;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > kMaxFormatBytes) {
        error = name + " has a broken fmt chunk";
        return false;
      }
      std::vector<unsigned char> fmt(padded);
      if (std::fread(fmt.data(), 1, fmt.size(), file) != fmt.size()) {
        error = name + " has a broken fmt chunk";
        return false;
      }
      std::uint16_t tag = u16(fmt.data());
      // The extensible form keeps the real format tag in the first two bytes of its subformat
      // field, at offset 24, hence the need for 26 bytes.
      if (tag == 0xFFFE && size >= 26) tag = u16(fmt.data() + 24);
      channels = u16(fmt.data() + 2);
      rate = u32(fmt.data() + 4);
      bits = u16(fmt.data() + 14);
      isFloat = tag == 3;
      if (!((tag == 3 && bits == 32) || (tag == 1 && (bits == 16 || bits == 32))) ||
          channels == 0) {
        error = name + ": only 32-bit float and 16-bit or 32-bit PCM are read";
        return false;
      }
      if (rate == 0) {
        error = name + " has no sample rate";
        return false;
      }
      haveFormat = true;
    } else if (rf64 && std::memcmp(chunk, "ds64", 4) == 0) {
      unsigned char ds64[24];
      // The size test comes first, so padded - sizeof ds64 can't go below zero.
      if (size < sizeof ds64 || std::fread(ds64, 1, sizeof ds64, file) != sizeof ds64 ||
          !skip(file, padded - sizeof ds64)) {
        error = name + " has a broken ds64 chunk";
        return false;
      }
      // The 64-bit data size follows the 64-bit RIFF size, so it starts at byte 8.
      ds64DataBytes = u64(ds64 + 8);
    } else if (!skip(file, padded)) {
      error = name + " is cut short";
      return false;
    }
    at += padded;
  }
}

std::size_t WavReader::readChannel(std::uint32_t channel, float* out, std::size_t max) {
  if (file == nullptr || channel >= channels) return 0;
  const std::size_t frameBytes = channels * (bits / 8u);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, max));
  raw_.resize(want * frameBytes);
  const std::size_t got = std::fread(raw_.data(), frameBytes, want, file);
  left_ -= got;
  for (std::size_t i = 0; i < got; ++i) {
    // Samples are interleaved: in 16-bit stereo, channel 1 of frame 3 starts at byte 3 * 4 + 1 * 2
    // = 14.
    const unsigned char* p = raw_.data() + i * frameBytes + channel * (bits / 8u);
    if (isFloat) {
      const std::uint32_t v = u32(p);
      std::memcpy(&out[i], &v, 4);
    } else if (bits == 32) {
      // Exact for every value a 16-bit sample scaled to 32 bits can take.
      out[i] = static_cast<float>(static_cast<std::int32_t>(u32(p))) / 2147483648.0f;
    } else {
      // Dividing by 32768 maps -32768 to exactly -1 and 16384 to 0.5; the largest value, 32767,
      // stays just under 1.
      out[i] = static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f;
    }
  }
  return got;
}

WavReader::~WavReader() {
  if (file != nullptr) std::fclose(file);
}
