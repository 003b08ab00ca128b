/*
 * Builds WAV images byte by byte in memory and checks what WavReader makes of them, good and
 * broken. The helpers nest: fmt and floats give chunk bodies, chunk puts an id and a size before a
 * body, riff wraps the chunks in a file header, and openBytes hands the result to a reader. The
 * size a chunk claims can differ from its body, which is how the refusal cases are made. The last
 * test goes through a real path instead.
 */
#include "wav_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// Low byte first, as WAV stores numbers; bits above the 16th are dropped, so 0x4000 becomes the
// bytes 00 40.
void putU16(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void putU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void putU64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

// The claimed size is written as given, whatever the body's length. No pad byte is added, so
// bodies must have an even length, as RIFF aligns chunks to two bytes.
Bytes chunk(const char* id, const Bytes& body, std::uint32_t claimed) {
  Bytes b(id, 4);
  putU32(b, claimed);
  return b + body;
}
Bytes chunk(const char* id, const Bytes& body) {
  return chunk(id, body, static_cast<std::uint32_t>(body.size()));
}

// A format record: tag 3 is float, 1 is PCM.
Bytes fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes b;
  putU16(b, tag);
  putU16(b, channels);
  putU32(b, rate);
  // Bytes per second, then bytes per frame: 48000 Hz, 2 channels and 32 bits give 384000 and 8.
  putU32(b, rate * channels * bits / 8);
  putU16(b, static_cast<std::uint16_t>(channels * bits / 8));
  putU16(b, bits);
  return b;
}

// The size counts what follows it, "WAVE" included: a single chunk with a 4-byte body takes 12
// bytes, so the field says 16 and the file is 24 bytes long.
Bytes riff(const Bytes& chunks, const char* magic = "RIFF") {
  Bytes b(magic, 4);
  putU32(b, static_cast<std::uint32_t>(4 + chunks.size()));
  return b + "WAVE" + chunks;
}

Bytes floats(std::initializer_list<float> values) {
  Bytes b;
  for (float v : values) {
    char raw[4];
    std::memcpy(raw, &v, 4);
    b.append(raw, 4);
  }
  return b;
}

// The reader is present even when the open failed; check ok before using it.
struct Opened {
  bool ok;
  std::string error;
  std::unique_ptr<WavReader> reader;
};

// The reader over the bytes in memory, as it would read a file holding them.
Opened openBytes(const Bytes& bytes) {
  Opened o{false, {}, std::make_unique<WavReader>()};
  // fmemopen keeps a pointer to the buffer, so the copy must outlive the reader.
  static std::vector<std::unique_ptr<Bytes>> keep;
  // The list is never emptied, and each string has its own allocation, so growth of the vector
  // does not move bytes that an earlier stream still points at.
  keep.push_back(std::make_unique<Bytes>(bytes));
  std::FILE* f = ::fmemopen(keep.back()->data(), keep.back()->size(), "rb");
  if (f == nullptr) {
    o.error = "fmemopen";
    return o;
  }
  o.ok = o.reader->open(f, "test.wav", o.error);
  return o;
}

TEST(WavReader, ReadsFloatPcmAndRf64Captures) {
  const Bytes samples = floats({0.5f, -0.25f, 1.0f, 0.0f});
  {
    Opened o = openBytes(riff(chunk("fmt ", fmt(3, 2, 48000, 32)) + chunk("data", samples)));
    ASSERT_TRUE(o.ok) << o.error;
    // 16 bytes of samples at 8 bytes per stereo frame make 2 frames.
    EXPECT_EQ(o.reader->frames, 2u);
    float got[4] = {};
    // Channels count from 0, so channel 1 is the second value of each frame. The result counts
    // frames, 2 here, though the buffer has room for 4.
    ASSERT_EQ(o.reader->readChannel(1, got, 4), 2u);
    EXPECT_EQ(got[0], -0.25f);
    EXPECT_EQ(got[1], 0.0f);
  }
  {
    Bytes pcm;
    // 0x4000 is 16384, and 16384 / 32768 = 0.5; 0x8000 is the lowest 16-bit value, -32768, hence
    // -1.0.
    putU16(pcm, 0x4000);
    putU16(pcm, 0x8000);
    Opened o = openBytes(riff(chunk("fmt ", fmt(1, 1, 44100, 16)) + chunk("data", pcm)));
    ASSERT_TRUE(o.ok) << o.error;
    float got[2] = {};
    ASSERT_EQ(o.reader->readChannel(0, got, 2), 2u);
    EXPECT_EQ(got[0], 0.5f);
    EXPECT_EQ(got[1], -1.0f);
  }
  {
    // 32-bit PCM, as recorders write it: a 16-bit sample scaled up reads back exactly.
    Bytes pcm;
    // 0x5A00 is 23040; shifted up 16 bits and divided by 2^31 it gives the same fraction as 23040
    // / 32768.
    putU32(pcm, 0x5A000000u);
    putU32(pcm, 0x80000000u);
    Opened o = openBytes(riff(chunk("fmt ", fmt(1, 1, 48000, 32)) + chunk("data", pcm)));
    ASSERT_TRUE(o.ok) << o.error;
    float got[2] = {};
    ASSERT_EQ(o.reader->readChannel(0, got, 2), 2u);
    EXPECT_EQ(got[0], 23040.0f / 32768.0f);
    EXPECT_EQ(got[1], -1.0f);
  }
  {
    // Past 4 GiB the 32-bit sizes say "see ds64", which holds the real ones.
    Bytes ds64;
    // In order: RIFF size, data size, frame count, and the length of an empty table. The RIFF size
    // stays 0, and the open must still succeed.
    putU64(ds64, 0);
    putU64(ds64, samples.size());
    putU64(ds64, 2);
    putU32(ds64, 0);
    Opened o = openBytes(riff(chunk("ds64", ds64) + chunk("fmt ", fmt(3, 2, 48000, 32)) +
                                  chunk("data", samples, 0xFFFFFFFFu),
                              "RF64"));
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.reader->frames, 2u);
  }
}

TEST(WavReader, RefusesSizesTheFileCannotHold) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  const Bytes format = chunk("fmt ", fmt(3, 1, 48000, 32));
  // Each image breaks one rule, and its error is only a fragment of the expected message. The RIFX
  // literal needs its explicit length of 12, since it would otherwise end at its first zero byte.
  const Case cases[] = {
      // A size of 2^32 - 1 once wrapped to 0 when its pad byte was added.
      {"fmt claiming 4 GiB in a 24-byte file", riff(chunk("fmt ", Bytes(4, '\0'), 0xFFFFFFFFu)),
       "cut short"},
      {"data claiming 4 GiB", riff(format + chunk("data", floats({1}), 0xFFFFFFF0u)), "cut short"},
      {"an unknown chunk claiming more than is left",
       riff(chunk("LIST", Bytes(8, 'x'), 1000) + format), "cut short"},
      {"fmt too short", riff(chunk("fmt ", Bytes(8, '\0'))), "broken fmt"},
      {"fmt of absurd size", riff(chunk("fmt ", Bytes(5000, '\0'))), "broken fmt"},
      {"no sample rate", riff(chunk("fmt ", fmt(3, 1, 0, 32)) + chunk("data", floats({1}))),
       "no sample rate"},
      {"no channels", riff(chunk("fmt ", fmt(3, 0, 48000, 32))), "only 32-bit"},
      {"24-bit PCM", riff(chunk("fmt ", fmt(1, 1, 48000, 24))), "only 32-bit"},
      {"data before fmt", riff(chunk("data", floats({1})) + format), "data before fmt"},
      {"RF64 without ds64", riff(format + chunk("data", floats({1}), 0xFFFFFFFFu), "RF64"),
       "without its ds64"},
      {"no data chunk", riff(format), "no data chunk"},
      {"not a WAV file", Bytes("RIFX\0\0\0\0WAVE", 12), "not a WAV"},
      {"empty", Bytes(), "not a WAV"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure report; the EXPECT checks let the remaining cases run after one
    // fails.
    SCOPED_TRACE(c.what);
    Opened o = openBytes(c.bytes);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
  }
}

TEST(WavReader, ReadsFromAPathAndSaysWhenItCannot) {
  WavReader missing;
  std::string error;
  EXPECT_FALSE(missing.open("/nonexistent/capture.wav", error));
  EXPECT_EQ(error, "can't open /nonexistent/capture.wav");

  // mkstemp writes the chosen name over the X's, so this must be a writable array.
  char path[] = "/tmp/wav_reader_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const Bytes bytes = riff(chunk("fmt ", fmt(3, 1, 48000, 32)) + chunk("data", floats({0.5f})));
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  WavReader wav;
  EXPECT_TRUE(wav.open(path, error)) << error;
  EXPECT_EQ(wav.frames, 1u);
  // The mono file has only channel 0. The null buffer means the reader must return before it
  // stores a sample.
  EXPECT_EQ(wav.readChannel(1, nullptr, 1), 0u) << "a channel the file lacks reads nothing";
  ::unlink(path);
}

}  // namespace
