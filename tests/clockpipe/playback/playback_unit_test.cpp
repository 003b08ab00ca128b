// Option texts, the ring, the reader and render, in-process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "playback/options.h"
#include "playback/render.h"
#include "playback/ring.h"
#include "playback/text.h"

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

// A ring whose frame f holds column j = f*10 + j + 1, `count` frames stored from `start`.
void fillRing(std::vector<std::int64_t> sel, std::int64_t start, std::int64_t count) {
  createRing(static_cast<std::int64_t>(sel.size()), 0, 0);
  createRouting(sel);
  counters[readPos] = start;
  counters[writePos] = (start + count) % ringCap;
  counters[buffered] = count;
  for (std::int64_t k = 0; k < count; ++k) {
    const std::int64_t f = (start + k) % ringCap;
    for (std::int64_t j = 0; j < nSel; ++j) {
      ringBuf[f * nSel + j] = static_cast<std::int16_t>(k * 10 + j + 1);
    }
  }
}

std::uint32_t renderInto(Block& b, std::uint32_t frames) {
  return static_cast<std::uint32_t>(render(nullptr, nullptr, nullptr, 0, frames, &b.list));
}

// The one lock lends a waiting render thread's priority to its holder, and works as a
// standard Lockable: one holder at a time, whichever way it is taken.
TEST(RingLock, InheritsPriorityAndIsLockable) {
  EXPECT_TRUE(lock.inheritsPriority());
  std::unique_lock<RingLock> held(lock, std::try_to_lock);
  ASSERT_TRUE(held.owns_lock());
  bool other = true;
  std::thread([&] { other = lock.try_lock(); }).join();
  EXPECT_FALSE(other);
  held.unlock();
  std::thread([&] {
    std::lock_guard<RingLock> g(lock);
    other = true;
  }).join();
  EXPECT_TRUE(other);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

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
    fillRing({1, 2}, 0, c.have);
    counters[played] = c.playedBefore;
    Block b(512, 2);
    EXPECT_EQ(renderInto(b, c.frames), 0u);
    EXPECT_EQ(counters[played], c.played) << c.name;
    EXPECT_EQ(counters[underruns], c.underruns) << c.name;
    EXPECT_EQ(counters[buffered], c.bufferedAfter) << c.name;
    EXPECT_EQ(counters[calls], 1) << c.name;
    // Frames that sounded, then silence; nothing past the frame count is touched.
    const std::int64_t sounded = std::min<std::int64_t>(c.have, c.frames);
    for (std::uint32_t i = 0; i < 512; ++i) {
      const float want0 = i < sounded ? float(i * 10 + 1) / 32768.0f : (i < c.frames ? 0.0f : 9.0f);
      ASSERT_EQ(b.at(i, 0), want0) << c.name << " frame " << i;
    }
  }
}

TEST(Render, RoutesColumnsLaterDuplicateWinsOthersSilent) {
  fillRing({3, 1}, 0, 4);
  Block b(4, 4);
  renderInto(b, 4);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b.at(i, 2), float(i * 10 + 1) / 32768.0f);
    EXPECT_EQ(b.at(i, 0), float(i * 10 + 2) / 32768.0f);
    EXPECT_EQ(b.at(i, 1), 0.0f);
    EXPECT_EQ(b.at(i, 3), 0.0f);
  }
  fillRing({2, 2}, 0, 4);
  Block d(4, 2);
  renderInto(d, 4);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.at(i, 0), 0.0f);
    EXPECT_EQ(d.at(i, 1), float(i * 10 + 2) / 32768.0f);
  }
}

TEST(Render, ConvertsExactly) {
  createRing(1, 0, 0);
  createRouting({1});
  const std::int16_t in[] = {-32768, 16384, 32767, -1, 0};
  for (std::size_t k = 0; k < 5; ++k) ringBuf[k] = in[k];
  counters[buffered] = 5;
  Block b(5, 1);
  renderInto(b, 5);
  EXPECT_EQ(b.at(0, 0), -1.0f);
  EXPECT_EQ(b.at(1, 0), 0.5f);
  EXPECT_EQ(b.at(2, 0), 0.999969482421875f);
  EXPECT_EQ(b.at(3, 0), -1.0f / 32768.0f);
  EXPECT_EQ(b.at(4, 0), 0.0f);
}

TEST(Render, WrapsTheReadPosition) {
  fillRing({1}, 1020, 10);
  Block b(10, 1);
  renderInto(b, 10);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(b.at(i, 0), float(i * 10 + 1) / 32768.0f);
  EXPECT_EQ(counters[readPos], 6);
}

TEST(Render, NoBufferOrNoMemoryChangesNothing) {
  fillRing({1}, 0, 10);
  EXPECT_EQ(render(nullptr, nullptr, nullptr, 0, 4, nullptr), 0);
  Block b(4, 1);
  b.list.mBuffers[0].mData = nullptr;
  renderInto(b, 4);
  Block none(4, 1);
  none.list.mNumberBuffers = 0;
  renderInto(none, 4);
  EXPECT_EQ(counters[calls], 0);
  EXPECT_EQ(counters[buffered], 10);
}

TEST(Render, StaysInsideTheBufferItWasGiven) {
  fillRing({1, 2}, 0, 100);
  Block b(64, 2, 9.0f);
  b.list.mBuffers[0].mDataByteSize = 16 * 2 * 4;  // room for 16 frames only
  renderInto(b, 64);
  EXPECT_EQ(b.at(15, 1), float(15 * 10 + 2) / 32768.0f);
  EXPECT_EQ(b.at(16, 0), 9.0f);
  EXPECT_EQ(counters[played], 16);  // nothing taken that couldn't be heard
  EXPECT_EQ(counters[buffered], 84);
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

std::vector<std::int16_t> drainRing() {
  std::vector<std::int16_t> out;
  std::lock_guard<RingLock> hold(lock);
  std::int64_t r = counters[readPos];
  for (std::int64_t k = 0; k < counters[buffered] * nSel; ++k) {
    out.push_back(ringBuf[r * nSel + k % nSel]);
    if (k % nSel == nSel - 1 && ++r == ringCap) r = 0;
  }
  return out;
}

TEST(Reader, LittleEndianFramesHalfFrameDroppedEmptyInput) {
  createRing(2, 0, 0);
  {
    Pipe p;
    const unsigned char bytes[] = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x07};
    p.write(bytes, sizeof bytes);
    p.closeWrite();
    readInput(p.fds[0]);
  }
  EXPECT_TRUE(done.load());
  EXPECT_EQ(drainRing(), (std::vector<std::int16_t>{1, -1}));

  createRing(2, 0, 0);
  {
    Pipe p;
    p.closeWrite();
    readInput(p.fds[0]);
  }
  EXPECT_TRUE(done.load());
  EXPECT_EQ(counters[buffered], 0);
}

// Sequence-coded frames in random chunk sizes (split mid-sample) through a ring far smaller
// than the input, drained by render on another thread: everything arrives, in order.
TEST(Reader, RandomChunksThroughASmallRingArriveCompleteAndInOrder) {
  constexpr std::int64_t kFrames = 2'000'000;
  createRing(3, 48000, 10);  // 1024 frames
  createRouting({1, 2, 3});
  Pipe p;
  std::thread reader([&] { readInput(p.fds[0]); });
  std::thread writer([&] {
    std::mt19937 rng(7);
    std::vector<unsigned char> bytes;
    bytes.reserve(kFrames * 6);
    for (std::int64_t k = 0; k < kFrames; ++k) {
      const std::int16_t s[3] = {static_cast<std::int16_t>(k & 0x7FFF),
                                 static_cast<std::int16_t>((k >> 15) & 0x7FFF),
                                 static_cast<std::int16_t>(-(k & 0xFF))};
      for (const std::int16_t v : s) {
        bytes.push_back(static_cast<unsigned char>(v & 0xFF));
        bytes.push_back(static_cast<unsigned char>((static_cast<std::uint16_t>(v) >> 8) & 0xFF));
      }
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 40000);
      p.write(bytes.data() + at, n);
      at += n;
    }
    p.closeWrite();
  });

  std::int64_t next = 0;
  bool inOrder = true;
  std::mt19937 rng(11);
  Block b(4096, 3);
  while (next < kFrames) {
    const std::uint32_t frames = 1 + rng() % 4096;
    std::fill(b.samples.begin(), b.samples.end(), 0.0f);
    renderInto(b, frames);
    const std::int64_t got = counters[played] - next;  // only this thread renders
    for (std::int64_t i = 0; i < got && inOrder; ++i, ++next) {
      const auto c0 = static_cast<std::int64_t>(b.at(i, 0) * 32768.0f);
      const auto c1 = static_cast<std::int64_t>(b.at(i, 1) * 32768.0f);
      const auto c2 = static_cast<std::int64_t>(b.at(i, 2) * 32768.0f);
      inOrder = c0 == (next & 0x7FFF) && c1 == ((next >> 15) & 0x7FFF) && c2 == -(next & 0xFF);
    }
    ASSERT_TRUE(inOrder) << "frame " << next << " arrived wrong";
    if (got == 0) std::this_thread::yield();
  }
  writer.join();
  reader.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(counters[played], kFrames);
  EXPECT_EQ(counters[buffered], 0);
}

void onSignal(int) {}

// A signal that interrupts the reader's read must not end the input.
TEST(Reader, InterruptedReadIsRetried) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = 0;  // no SA_RESTART: read fails with EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  createRing(1, 0, 0);
  Pipe p;
  std::thread reader([&] { readInput(p.fds[0]); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load()) << "an interrupted read was taken as the end of input";
  const unsigned char bytes[] = {0x05, 0x00};
  p.write(bytes, 2);
  p.closeWrite();
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(drainRing(), (std::vector<std::int16_t>{5}));
}

}  // namespace
}  // namespace clockpipe
