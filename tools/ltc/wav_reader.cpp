#include "wav_reader.h"

#include <cstring>

namespace {

std::uint32_t u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

bool WavReader::open(const std::string& path, std::string& error) {
  file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "can't open " + path;
    return false;
  }
  unsigned char head[12];
  if (std::fread(head, 1, 12, file) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    error = path + " is not a WAV file";
    return false;
  }
  bool haveFormat = false;
  for (;;) {
    unsigned char chunk[8];
    if (std::fread(chunk, 1, 8, file) != 8) {
      error = path + " has no data chunk";
      return false;
    }
    const std::uint32_t size = u32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      std::vector<unsigned char> fmt(size + (size & 1));
      if (size < 16 || std::fread(fmt.data(), 1, fmt.size(), file) != fmt.size()) {
        error = path + " has a broken fmt chunk";
        return false;
      }
      std::uint16_t tag = u16(fmt.data());
      if (tag == 0xFFFE && size >= 26) tag = u16(fmt.data() + 24);
      channels = u16(fmt.data() + 2);
      rate = u32(fmt.data() + 4);
      bits = u16(fmt.data() + 14);
      isFloat = tag == 3;
      if (!((tag == 3 && bits == 32) || (tag == 1 && bits == 16)) || channels == 0) {
        error = path + ": only 32-bit float and 16-bit PCM are read";
        return false;
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        error = path + ": data before fmt";
        return false;
      }
      frames = size / (channels * (bits / 8u));
      left_ = frames;
      return true;
    } else if (std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
      error = path + " is cut short";
      return false;
    }
  }
}

std::size_t WavReader::readChannel(std::uint32_t channel, float* out, std::size_t max) {
  const std::size_t frameBytes = channels * (bits / 8u);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, max));
  raw_.resize(want * frameBytes);
  const std::size_t got = std::fread(raw_.data(), frameBytes, want, file);
  left_ -= got;
  for (std::size_t i = 0; i < got; ++i) {
    const unsigned char* p = raw_.data() + i * frameBytes + channel * (bits / 8u);
    if (isFloat) {
      const std::uint32_t v = u32(p);
      std::memcpy(&out[i], &v, 4);
    } else {
      out[i] = static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f;
    }
  }
  return got;
}

WavReader::~WavReader() {
  if (file != nullptr) std::fclose(file);
}
