// Option texts, the ring, the reader and render, in-process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/options.h"
#include "common/text.h"
#include "playback/render.h"
#include "playback/ring.h"

namespace clockpipe {
namespace {

using platform::AudioBuffer;
using platform::AudioBufferList;

// ---- options ----------------------------------------------------------------------------

TEST(ChannelText, ReadsTheNumbersItCanAndSkipsTheRest) {
  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      {" 3 ,4,,x,+5", {3, 4, 5}},
      {",", {}},
      {"abc", {}},
      {"1-2,2", {2}},
      {"2,2,1", {2, 2, 1}},
      {"\t7\xC2\xA0", {7}},  // tab and no-break space are stripped
      {"\xE3\x80\x80"
       "8\xE2\x80\x83",
       {8}},        // ideographic space, em space
      {"9\n", {}},  // line breaks are not
      {"-3,0", {-3, 0}},
      {"9223372036854775807,-9223372036854775808", {INT64_MAX, INT64_MIN}},
      {"9223372036854775808,1", {1}},  // out of range: skipped
      {"+,-,1 2,0x1,１", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(readChannels(text), want) << text;
}

TEST(RingMsText, StrtodRulesWithTheDefaultForAnythingElse) {
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 1000}, {"", 1000},    {"250", 250},   {"2.5e2", 250},  {"+250", 250},
      {"-5", -5},           {"0", 0},      {" 250", 1000}, {"\t250", 1000}, {"250 ", 1000},
      {"abc", 1000},        {"inf", 1000}, {"nan", 1000},  {"1e999", 1000}, {"0x10", 16},
      {"12.5", 12.5},       {"1,5", 1000}};
  for (const auto& [text, want] : cases) EXPECT_EQ(readRingMs(text), want) << text.value_or("-");
}

TEST(RateText, ShortestRoundTripWithAPointZero) {
  EXPECT_EQ(formatRate(48000), "48000.0");
  EXPECT_EQ(formatRate(44100), "44100.0");
  EXPECT_EQ(formatRate(0), "0.0");
  EXPECT_EQ(formatRate(44100.5), "44100.5");
  EXPECT_EQ(formatRate(0.1), "0.1");
}

TEST(LowerCase, UnicodeWithoutLocaleAndRawBytesKept) {
  EXPECT_EQ(lowerCased("STUDIO Out"), "studio out");
  EXPECT_EQ(lowerCased("ÄÖÜ ÉCOUTE"), "äöü écoute");
  EXPECT_EQ(lowerCased("ΣΤΟΥΝΤΙΟ"), "στουντιο");
  EXPECT_EQ(lowerCased(std::string("A\xff\tB", 4)), std::string("a\xff\tb", 4));
}

// A capital sigma lowers to the final form when a cased letter comes before it and none after
// it, looking past case-ignorable characters on both sides.
TEST(LowerCase, FinalSigma) {
  const std::pair<const char*, const char*> cases[] = {
      {"ΑΣ Ärger", "ας ärger"},
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑ", "σα"},                // nothing cased before it
      {"Σ", "σ"},                  // alone
      {"ΑΣΑ", "ασα"},              // inside a word
      {"ΑΣΣ", "ασς"},              // only the last one ends the word
      {"Α Σ", "α σ"},              // a space is not case-ignorable
      {"1Σ", "1σ"},                // nor cased
      {"Α'Σ", "α'ς"},              // apostrophe skipped before it
      {"Α.Σ", "α.ς"},              // full stop likewise
      {"ΑΣ'Α", "ασ'α"},            // ... and after it
      {"ΑΣ\u0301", "ας\u0301"},    // a combining accent after it
      {"Α\u0301Σ", "α\u0301ς"},    // and before it
      {"ΑΣ\u00ADΑ", "ασ\u00ADα"},  // a soft hyphen (format character) does not end the word
      {"ᾼΣ", "ᾳς"},                // a title-case letter is cased
      {"ʰΣ", "ʰς"},                // so is a modifier letter with a lower-case meaning
      {"ªΣ", "ªς"},                // and the feminine ordinal
      {"ΑΣ1", "ας1"},              // a digit after it ends the word
      {"ΑΣ\xFF", "ας\xFF"},        // so does a byte that is not UTF-8
      {"Α\xFFΣ", "α\xFFσ"},        // which is not cased either
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(lowerCased(text), want) << text;
}

// ---- ring size ----------------------------------------------------------------------------

TEST(RingSize, AtLeast1024FramesAndOverflowDetected) {
  EXPECT_EQ(ringFrames(48000, 1000), 48000);
  EXPECT_EQ(ringFrames(48000, 250), 12000);
  EXPECT_EQ(ringFrames(44100, 10), 1024);
  EXPECT_EQ(ringFrames(48000, 0), 1024);
  EXPECT_EQ(ringFrames(48000, -50), 1024);
  EXPECT_EQ(ringFrames(0, 1000), 1024);
  EXPECT_EQ(ringFrames(1025, 1000), 1025);
  EXPECT_EQ(ringFrames(48000, 1e300), std::nullopt);
}

// ---- render -------------------------------------------------------------------------------

struct Block {
  std::vector<float> samples;
  AudioBufferList list{};
  Block(std::uint32_t frames, std::uint32_t chans, float fill = 9.0f)
      : samples(std::size_t(frames) * chans, fill) {
    list.mNumberBuffers = 1;
    list.mBuffers[0] =
        AudioBuffer{chans, static_cast<std::uint32_t>(samples.size() * 4), samples.data()};
  }
  float at(std::size_t frame, std::size_t chan) const {
    return samples[frame * list.mBuffers[0].mNumberChannels + chan];
  }
};

// Frames as the application writes them: little-endian 16-bit samples.
std::vector<unsigned char> wire(const std::vector<std::int16_t>& samples) {
  std::vector<unsigned char> bytes;
  for (const std::int16_t s : samples) {
    bytes.push_back(static_cast<unsigned char>(s & 0xFF));
    bytes.push_back(static_cast<unsigned char>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
  }
  return bytes;
}

// A 1024-frame ring for `sel`, with render's source. `skipped` frames were stored and played
// first (so the read position and `played` stand there), then `count` frames are waiting whose
// k-th holds column j = k*10 + j + 1.
struct Rig {
  std::unique_ptr<SampleRing> ring;
  RenderSource source;

  Rig(const std::vector<std::int64_t>& sel, std::int64_t skipped, std::int64_t count)
      : ring(SampleRing::create(static_cast<std::int64_t>(sel.size()), 0, 0)),
        source{*ring, makeRouting(sel)} {
    const auto cols = static_cast<std::int64_t>(sel.size());
    if (skipped > 0) {
      const std::vector<unsigned char> zeros(static_cast<std::size_t>(skipped * cols * 2));
      EXPECT_EQ(ring->store(zeros.data(), skipped), skipped);
      Block scratch(static_cast<std::uint32_t>(skipped), static_cast<std::uint32_t>(cols));
      render(static_cast<std::uint32_t>(skipped), scratch);
    }
    std::vector<std::int16_t> samples;
    for (std::int64_t k = 0; k < count; ++k) {
      for (std::int64_t j = 0; j < cols; ++j)
        samples.push_back(static_cast<std::int16_t>(k * 10 + j + 1));
    }
    EXPECT_EQ(ring->store(wire(samples).data(), count), count);
  }

  platform::OSStatus render(std::uint32_t frames, Block& b) {
    return clockpipe::render(&source, nullptr, nullptr, 0, frames, &b.list);
  }
};

TEST(Render, CountsAsTheWatchdogNeeds) {
  struct Case {
    const char* name;
    std::int64_t playedBefore, have;
    std::uint32_t frames;
    std::int64_t played, underruns, bufferedAfter;
  };
  const Case cases[] = {
      {"enough frames", 5, 600, 512, 5 + 512, 0, 88},
      {"zero frames", 5, 600, 0, 5, 0, 600},
      {"nothing ever played, empty ring", 0, 0, 512, 0, 0, 0},
      {"first frames, short", 0, 100, 512, 100, 1, 0},
      {"playing, then empty", 7, 0, 512, 7, 1, 0},
  };
  for (const Case& c : cases) {
    Rig rig({1, 2}, c.playedBefore, c.have);
    const std::int64_t callsBefore = rig.ring->counts().calls;
    Block b(512, 2);
    EXPECT_EQ(rig.render(c.frames, b), 0);
    const SampleRing::Counts after = rig.ring->counts();
    EXPECT_EQ(after.played, c.played) << c.name;
    EXPECT_EQ(after.underruns, c.underruns) << c.name;
    EXPECT_EQ(after.buffered, c.bufferedAfter) << c.name;
    EXPECT_EQ(after.calls, callsBefore + 1) << c.name;
    // Frames that sounded, then silence; nothing past the frame count is touched.
    const std::int64_t sounded = std::min<std::int64_t>(c.have, c.frames);
    for (std::uint32_t i = 0; i < 512; ++i) {
      const float want0 = i < sounded ? float(i * 10 + 1) / 32768.0f : (i < c.frames ? 0.0f : 9.0f);
      ASSERT_EQ(b.at(i, 0), want0) << c.name << " frame " << i;
    }
  }
}

TEST(Render, RoutesColumnsLaterDuplicateWinsOthersSilent) {
  Rig rig({3, 1}, 0, 4);
  Block b(4, 4);
  rig.render(4, b);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b.at(i, 2), float(i * 10 + 1) / 32768.0f);
    EXPECT_EQ(b.at(i, 0), float(i * 10 + 2) / 32768.0f);
    EXPECT_EQ(b.at(i, 1), 0.0f);
    EXPECT_EQ(b.at(i, 3), 0.0f);
  }
  Rig same({2, 2}, 0, 4);
  Block d(4, 2);
  same.render(4, d);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.at(i, 0), 0.0f);
    EXPECT_EQ(d.at(i, 1), float(i * 10 + 2) / 32768.0f);
  }
}

TEST(Render, ConvertsExactly) {
  const std::unique_ptr<SampleRing> ring = SampleRing::create(1, 0, 0);
  RenderSource source{*ring, makeRouting({1})};
  ASSERT_EQ(ring->store(wire({-32768, 16384, 32767, -1, 0}).data(), 5), 5);
  Block b(5, 1);
  render(&source, nullptr, nullptr, 0, 5, &b.list);
  EXPECT_EQ(b.at(0, 0), -1.0f);
  EXPECT_EQ(b.at(1, 0), 0.5f);
  EXPECT_EQ(b.at(2, 0), 0.999969482421875f);
  EXPECT_EQ(b.at(3, 0), -1.0f / 32768.0f);
  EXPECT_EQ(b.at(4, 0), 0.0f);
}

// Stored across the ring's end and taken across it, in one call each, in order.
TEST(Render, WrapsTheReadPosition) {
  for (const bool straight : {true, false}) {
    Rig rig(straight ? std::vector<std::int64_t>{1} : std::vector<std::int64_t>{2}, 1020, 10);
    Block b(10, straight ? 1 : 2);
    rig.render(10, b);
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(b.at(i, straight ? 0 : 1), float(i * 10 + 1) / 32768.0f) << i;
    }
    EXPECT_EQ(rig.ring->counts().played, 1030);
    EXPECT_EQ(rig.ring->counts().buffered, 0);
  }
}

TEST(Render, NoBufferOrNoMemoryChangesNothing) {
  Rig rig({1}, 0, 10);
  EXPECT_EQ(render(&rig.source, nullptr, nullptr, 0, 4, nullptr), 0);
  Block b(4, 1);
  b.list.mBuffers[0].mData = nullptr;
  rig.render(4, b);
  Block none(4, 1);
  none.list.mNumberBuffers = 0;
  rig.render(4, none);
  EXPECT_EQ(rig.ring->counts().calls, 0);
  EXPECT_EQ(rig.ring->counts().buffered, 10);
}

TEST(Render, StaysInsideTheBufferItWasGiven) {
  Rig rig({1, 2}, 0, 100);
  Block b(64, 2, 9.0f);
  b.list.mBuffers[0].mDataByteSize = 16 * 2 * 4;  // room for 16 frames only
  rig.render(64, b);
  EXPECT_EQ(b.at(15, 1), float(15 * 10 + 2) / 32768.0f);
  EXPECT_EQ(b.at(16, 0), 9.0f);
  EXPECT_EQ(rig.ring->counts().played, 16);  // nothing taken that couldn't be heard
  EXPECT_EQ(rig.ring->counts().buffered, 84);
  EXPECT_EQ(rig.ring->counts().underruns, 0);
}

// ---- reader -------------------------------------------------------------------------------

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    closeWrite();
    ::close(fds[0]);
  }
  void write(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fds[1], p, n);
      ASSERT_GT(w, 0);
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

// Takes everything the ring holds, as the consumer, and returns the samples in order.
std::vector<std::int16_t> drain(SampleRing& ring) {
  const SampleRing::Readable r = ring.readable(ring.capacity());
  std::vector<std::int16_t> out(r.run, r.run + r.runFrames * ring.channels());
  out.insert(out.end(), r.wrapped, r.wrapped + r.wrappedFrames * ring.channels());
  ring.endCall(r.frames(), r.frames());
  return out;
}

TEST(Reader, LittleEndianFramesHalfFrameDroppedEmptyInput) {
  const std::unique_ptr<SampleRing> ring = SampleRing::create(2, 0, 0);
  {
    Pipe p;
    const unsigned char bytes[] = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x07};
    p.write(bytes, sizeof bytes);
    p.closeWrite();
    ring->readInput(p.fds[0]);
  }
  EXPECT_TRUE(ring->ended());
  EXPECT_EQ(drain(*ring), (std::vector<std::int16_t>{1, -1}));

  const std::unique_ptr<SampleRing> empty = SampleRing::create(2, 0, 0);
  {
    Pipe p;
    p.closeWrite();
    empty->readInput(p.fds[0]);
  }
  EXPECT_TRUE(empty->ended());
  EXPECT_EQ(empty->counts().buffered, 0);
}

// Whether the output frame holds the frame of sequence number k: three columns that name it.
bool holdsFrame(const Block& b, std::int64_t i, std::int64_t k) {
  const auto column = [&](std::size_t j) {
    return static_cast<std::int64_t>(b.at(static_cast<std::size_t>(i), j) * 32768.0f);
  };
  return column(0) == (k & 0x7FFF) && column(1) == ((k >> 15) & 0x7FFF) && column(2) == -(k & 0xFF);
}

// The stress of the ring: a long stream of sequence-coded frames written to a pipe in random
// sizes (split mid-sample) through a ring far smaller than one write, taken by render at random
// sizes on a thread of its own, while a watchdog reads the counts on a third. Every frame
// arrives, once, in order; every copy of the counts is one that could have been; the reader
// is woken for every wait. Under ThreadSanitizer this is the race check of the handshake.
TEST(Reader, StressTinyRingRandomReadsRandomRendersNothingLost) {
  constexpr std::int64_t kFrames = 2'000'000;
  const std::unique_ptr<SampleRing> ring = SampleRing::create(3, 48000, 10);  // 1024 frames
  ASSERT_EQ(ring->capacity(), 1024);
  RenderSource source{*ring, makeRouting({1, 2, 3})};
  Pipe p;
  std::thread reader([&] { ring->readInput(p.fds[0]); });
  std::thread writer([&] {
    std::mt19937 rng(7);
    std::vector<std::int16_t> samples;
    samples.reserve(kFrames * 3);
    for (std::int64_t k = 0; k < kFrames; ++k) {
      samples.push_back(static_cast<std::int16_t>(k & 0x7FFF));
      samples.push_back(static_cast<std::int16_t>((k >> 15) & 0x7FFF));
      samples.push_back(static_cast<std::int16_t>(-(k & 0xFF)));
    }
    const std::vector<unsigned char> bytes = wire(samples);
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 40000);
      p.write(bytes.data() + at, n);
      at += n;
    }
    p.closeWrite();
  });

  std::atomic<bool> rendered{false};
  std::string wrong;
  std::thread device([&] {
    std::int64_t next = 0;
    std::mt19937 rng(11);
    Block b(4096, 3);
    while (next < kFrames && wrong.empty()) {
      const auto frames = static_cast<std::uint32_t>(rng() % 4097);  // 0 at times: takes nothing
      render(&source, nullptr, nullptr, 0, frames, &b.list);
      const std::int64_t got = ring->counts().played - next;  // only this thread renders
      for (std::int64_t i = 0; i < got && wrong.empty(); ++i, ++next) {
        if (!holdsFrame(b, i, next)) wrong = "frame " + std::to_string(next) + " arrived wrong";
      }
      for (std::int64_t i = got; i < frames && wrong.empty(); ++i) {
        if (b.at(i, 0) != 0.0f || b.at(i, 1) != 0.0f || b.at(i, 2) != 0.0f) {
          wrong = "sound after the frames a call took";
        }
      }
      if (got == 0) std::this_thread::yield();
    }
    rendered.store(true);
  });

  // The watchdog's view: never backwards, never more than was stored or the ring holds.
  using clock = std::chrono::steady_clock;
  SampleRing::Counts last;
  std::string inconsistent;
  clock::time_point stalledSince = clock::now();
  while (!rendered.load()) {
    const SampleRing::Counts c = ring->counts();
    if (c.played < last.played || c.calls < last.calls || c.underruns < last.underruns ||
        c.buffered < 0 || c.buffered > ring->capacity() || c.underruns > c.calls) {
      inconsistent = "played " + std::to_string(c.played) + " calls " + std::to_string(c.calls) +
                     " underruns " + std::to_string(c.underruns) + " buffered " +
                     std::to_string(c.buffered);
    }
    // A lost wake-up would leave the reader asleep for ever: say so rather than hang.
    if (c.played != last.played || c.calls == last.calls) stalledSince = clock::now();
    if (clock::now() - stalledSince > std::chrono::seconds(60)) {
      std::fprintf(stderr, "no frame for 60 s after frame %lld: the reader was never woken\n",
                   static_cast<long long>(c.played));
      std::abort();
    }
    last = c;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  device.join();
  writer.join();
  reader.join();
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(inconsistent, "");
  EXPECT_TRUE(ring->ended());
  EXPECT_EQ(ring->counts().played, kFrames);
  EXPECT_EQ(ring->counts().buffered, 0);
}

void onSignal(int) {}

// A signal that interrupts the reader's read must not end the input.
TEST(Reader, InterruptedReadIsRetried) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = 0;  // no SA_RESTART: read fails with EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const std::unique_ptr<SampleRing> ring = SampleRing::create(1, 0, 0);
  Pipe p;
  std::thread reader([&] { ring->readInput(p.fds[0]); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ring->ended()) << "an interrupted read was taken as the end of input";
  const unsigned char bytes[] = {0x05, 0x00};
  p.write(bytes, 2);
  p.closeWrite();
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(drain(*ring), (std::vector<std::int16_t>{5}));
}

#if defined(__linux__)
// Times this thread has gone to sleep by itself, from the kernel's count.
std::int64_t voluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
  }
  return -1;
}

// While the ring is full the reader sleeps, and stays asleep until render has freed room for
// a read (for a 1024-frame ring of 2 columns: half of it); then it fills the ring again.
TEST(Reader, SleepsWhileTheRingIsFullUntilAReadFits) {
  const std::unique_ptr<SampleRing> ring = SampleRing::create(2, 0, 0);
  ASSERT_EQ(ring->capacity(), 1024);
  RenderSource source{*ring, makeRouting({1, 2})};
  Pipe p;
  std::atomic<pid_t> readerTid{0};
  std::thread reader([&] {
    readerTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    ring->readInput(p.fds[0]);
  });
  const std::vector<unsigned char> bytes(4 * 4096, 0x01);  // 4096 frames: four rings' worth
  p.write(bytes.data(), bytes.size());

  const auto waitFor = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return ring->counts().buffered == 1024; }));
  const pid_t tid = readerTid.load();
  // Asleep: a few switches at most (reaching the wait), where a retry every millisecond
  // would make hundreds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::int64_t before = voluntarySwitches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(voluntarySwitches(tid) - before, 3) << "the reader woke while the ring stayed full";

  // Room for less than the reader waits for: it sleeps on.
  Block b(500, 2);
  render(&source, nullptr, nullptr, 0, 400, &b.list);
  before = voluntarySwitches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(voluntarySwitches(tid) - before, 1);
  EXPECT_EQ(ring->counts().buffered, 624);

  // Room for a read: it wakes and fills the ring again.
  render(&source, nullptr, nullptr, 0, 200, &b.list);
  EXPECT_TRUE(waitFor([&] { return ring->counts().buffered == 1024; })) << ring->counts().buffered;

  // The rest, taken as it comes; nothing lost.
  p.closeWrite();
  std::int64_t taken = 600;
  while (!ring->ended() || ring->counts().buffered > 0) {
    taken += static_cast<std::int64_t>(drain(*ring).size()) / 2;
    std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(taken, 4096);
  EXPECT_EQ(ring->counts().played, 4096);
}
#endif

}  // namespace
}  // namespace clockpipe
