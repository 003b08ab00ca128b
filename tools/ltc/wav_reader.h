// A small reader of the WAV files the simulated machine captures (32-bit float, or 16-bit PCM)
// and recorders write (16-bit or 32-bit PCM), in the plain RIFF form and in the RF64 form that
// captures past 4 GiB take.
//
// The sizes in a header are what a file claims, not what it holds: a chunk that claims more
// bytes than are left in the file is refused rather than trusted, so a broken or hostile
// header can neither make the reader allocate what it says nor read past its end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct WavReader {
  std::FILE* file = nullptr;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  bool isFloat = false;
  std::uint64_t frames = 0;  // frames in the data chunk

  // Opens `path` and finds its format and data; the error text says what is wrong.
  bool open(const std::string& path, std::string& error);
  // The same over a stream already open for reading, which the reader then owns. `name` is
  // only used in error texts.
  bool open(std::FILE* stream, const std::string& name, std::string& error);
  // Reads up to `max` frames of one channel (0-based) as floats in -1..1; 0 at the end.
  std::size_t readChannel(std::uint32_t channel, float* out, std::size_t max);
  WavReader() = default;
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;
  ~WavReader();

 private:
  std::uint64_t left_ = 0;
  std::vector<unsigned char> raw_;
};
