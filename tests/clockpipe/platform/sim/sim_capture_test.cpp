// What the simulated device heard, as the tests read it: a capture file that standard readers
// take whole, on a FIFO as on a regular file and past 4 GiB, and that never loses audio
// silently.
#include "platform/sim/sim_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "sim_machine.h"
#include "temp_dir.h"
#include "wav_reader.h"

namespace {

using marquell::test::Outcome;
using marquell::test::Spawn;
using marquell::test::TempDir;
using Machine = marquell::test::SimMachine;
using clockpipe::platform::sim::captureHeader;
using clockpipe::platform::sim::kCaptureHeaderBytes;

std::string le16(const std::vector<std::int16_t>& samples) {
  std::string s;
  for (const std::int16_t v : samples) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return s;
}

// Frames 1..n on the first of `columns` columns, the others silent.
std::string ramp(int n, int columns) {
  std::vector<std::int16_t> samples;
  for (int f = 1; f <= n; ++f) {
    samples.push_back(static_cast<std::int16_t>(f));
    samples.insert(samples.end(), columns - 1, 0);
  }
  return le16(samples);
}

// The ramp of `ramp` read back from one channel: every frame once, in order, silence around.
void expectRamp(const std::vector<float>& channel, int n) {
  int next = 1;
  for (std::size_t f = 0; f < channel.size(); ++f) {
    if (channel[f] == 0.0f) continue;
    ASSERT_LE(next, n) << "frame " << f;
    ASSERT_EQ(channel[f], static_cast<float>(next) / 32768.0f) << "frame " << f;
    ++next;
  }
  EXPECT_EQ(next, n + 1);
}

// The header that a capture of each size ends with, over a sparse file of that size, read by
// the project's WAV reader: whole, in the plain form up to the last size RIFF can tell and in
// RF64 beyond it.
TEST(SimCapture, HeaderDescribesTheWholeFileOnEitherSideOf4GiB) {
  constexpr std::uint64_t kFrame = 3 * 4;
  constexpr std::uint64_t kLastRiff = (0xFFFFFFFFull - (kCaptureHeaderBytes - 8)) / kFrame * kFrame;
  struct Case {
    std::uint64_t dataBytes;
    const char* form;
  };
  const Case cases[] = {{0, "RIFF"},
                        {kFrame * 1000, "RIFF"},
                        {kLastRiff, "RIFF"},
                        {kLastRiff + kFrame, "RF64"},
                        {kFrame * 500'000'000, "RF64"}};  // 6 GB
  TempDir dir;
  for (const Case& c : cases) {
    const auto h = captureHeader(3, 48000, c.dataBytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), 4), c.form) << c.dataBytes;
    const std::string path = dir / "capture.wav";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(h.data()), h.size());
    }
    std::filesystem::resize_file(path, kCaptureHeaderBytes + c.dataBytes);
    WavReader wav;
    std::string error;
    ASSERT_TRUE(wav.open(path, error)) << c.dataBytes << ": " << error;
    EXPECT_EQ(wav.channels, 3u);
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_TRUE(wav.isFloat);
    EXPECT_EQ(wav.frames, c.dataBytes / kFrame) << c.dataBytes;
  }
}

// A FIFO cannot be written at an offset: the header goes first with the sizes of a stream of
// unknown length (RF64, every size at its largest), the samples follow in order, and a reader
// takes them on the fly until the end.
TEST(SimCapture, AFifoIsWrittenInOrderAndReadOnTheFly) {
  TempDir dir;
  const std::string fifo = dir / "capture.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Machine m(R"({"audio":{"devices":[{"name":"Out","rate":48000,"buffer_frames":256,
      "output_streams":[{"channels":2}]}],"capture":")" +
            fifo + R"("}})");

  WavReader wav;
  std::string error;
  bool opened = false;
  std::vector<float> channel;
  std::thread reader([&] {
    opened = wav.open(fifo, error);  // waits for clockpipe to open its end
    if (!opened) return;
    std::vector<float> block(4096);
    while (const std::size_t n = wav.readChannel(0, block.data(), block.size())) {
      channel.insert(channel.end(), block.begin(), block.begin() + n);
    }
  });
  Spawn s = m.spawn({"--device", "out", "--channels", "1,2"});
  const std::string input = ramp(4800, 2);
  s.feed = [&](int fd) { marquell::test::writeAll(fd, input.data(), input.size()); };
  const Outcome r = marquell::test::runProgram(s);
  reader.join();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.rate, 48000u);
  EXPECT_EQ(wav.frames, ~0ull / 8);  // unknown: read to the end
  EXPECT_GE(channel.size(), 4800u);
  expectRamp(channel, 4800);
}

// A device of 1000 channels with a capture once claimed gigabytes before its "ok " line. Under
// an address-space limit of 1 GiB it now plays, and the capture holds every channel.
// Sanitizer runtimes reserve far more address space than that for themselves.
TEST(SimCapture, AWideDeviceWithCapturePlaysInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer runtime does not run under an address-space limit";
#else
  Machine m(R"({"audio":{"devices":[{"name":"Wide","rate":48000,"buffer_frames":512,
      "output_streams":[{"channels":1000}]}],"capture":"capture.wav"}})");
  Spawn s = m.spawn({"-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"",
                     marquell::test::clockpipeProgram(), "--device", "wide", "--channels", "1"});
  s.program = "/bin/sh";
  const std::string input = ramp(4800, 1);
  s.feed = [&](int fd) { marquell::test::writeAll(fd, input.data(), input.size()); };
  const Outcome r = marquell::test::runProgram(s);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.lines().empty());
  EXPECT_EQ(r.lines().front().rfind("ok 48000 1000 ", 0), 0u) << r.lines().front();

  WavReader wav;
  std::string error;
  ASSERT_TRUE(wav.open(m.dir / "capture.wav", error)) << error;
  EXPECT_EQ(wav.channels, 1000u);
  std::vector<float> channel(wav.frames);
  channel.resize(wav.readChannel(0, channel.data(), channel.size()));
  EXPECT_EQ(channel.size(), wav.frames);
  expectRamp(channel, 4800);
#endif
}

// A capture that cannot be written ends the run with the machine's fatal line, before the
// "ok " line when the header already fails, and in the middle of a run when a write does,
// whatever refuses the write (a full device, a file size limit).
TEST(SimCapture, AFailedWriteIsAFatalLine) {
  {
    Machine m(R"({"audio":{"devices":[{"name":"Out","output_streams":[{"channels":2}]}],
        "capture":"/dev/full"}})");
    const Outcome r = m.run({"--device", "out", "--channels", "1"});
    EXPECT_EQ(r.err, "clockpipe: sim: can't write the capture file /dev/full: " +
                         std::string(std::strerror(ENOSPC)) + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
  {
    // A file size limit of 50 bytes, below the header: the header is refused on the thread
    // that opens the file, and the signal that the limit raises must not end the program
    // without a word. (Not 0: ThreadSanitizer's runtime writes a file of its own at start.)
    Machine m(R"({"audio":{"devices":[{"name":"Out","output_streams":[{"channels":2}]}],
        "capture":"capture.wav"}})");
    Spawn s = m.spawn(
        {"--fsize=50", marquell::test::clockpipeProgram(), "--device", "out", "--channels", "1"});
    s.program = "/usr/bin/prlimit";
    const Outcome r = marquell::test::runProgram(s);
    EXPECT_EQ(r.err, std::string("clockpipe: sim: can't write the capture file capture.wav: ") +
                         std::strerror(EFBIG) + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
  {
    // A file size limit of 64 × 512 bytes: the header fits, a few blocks do, then writes fail.
    Machine m(R"({"audio":{"devices":[{"name":"Out","rate":48000,"buffer_frames":512,
        "output_streams":[{"channels":8}]}],"capture":"capture.wav"}})");
    Spawn s = m.spawn({"-c", "ulimit -f 64 && exec \"$0\" \"$@\"",
                       marquell::test::clockpipeProgram(), "--device", "out", "--channels", "1"});
    s.program = "/bin/sh";
    const std::string input = ramp(30000, 1);
    s.feed = [&](int fd) { marquell::test::writeAll(fd, input.data(), input.size()); };
    const Outcome r = marquell::test::runProgram(s);
    EXPECT_EQ(r.err, std::string("clockpipe: sim: can't write the capture file capture.wav: ") +
                         std::strerror(EFBIG) + "\n");
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.lines().empty());
    EXPECT_EQ(r.lines().front().rfind("ok ", 0), 0u);
  }
}

}  // namespace
