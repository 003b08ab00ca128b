// The built clockpipe over described simulated machines: what the desktop application sees.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "process.h"
#include "sim_machine.h"
#include "temp_dir.h"

namespace {

using marquell::test::Outcome;
using marquell::test::Spawn;
using marquell::test::TempDir;

// Two devices named so that an exact match and an earlier substring match compete.
const char* kStudio = R"({"audio":{"devices":[
  {"id":10,"name":"Studio Out","rate":48000,"buffer_frames":256,
   "output_streams":[{"id":11,"channels":2,"latency":24},{"id":12,"channels":8}],
   "latency":10,"safety_offset":20,"transport":"usb "},
  {"id":20,"name":"Out","rate":44100,"buffer_frames":128,"output_streams":[{"channels":2}]},
  {"id":30,"name":"Mic","input_streams":[{"channels":2}]}]}})";

using Machine = marquell::test::SimMachine;

std::string withRefusal(const std::string& refusal) {
  return R"({"audio":{"devices":[{"id":10,"name":"Solo","rate":44100,"output_streams":[{"channels":2}]}],
             "refuse":{)" +
         refusal + "}}}";
}

// A sanitizer build notes a refused allocation on standard error ("==pid==WARNING: ...").
std::string withoutSanitizerNotes(const std::string& err) {
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(start, 2, "==") != 0) kept.append(err, start, end - start);
    start = end;
  }
  return kept;
}

TEST(Console, EveryFatalMessageOnStandardErrorWithStatusOne) {
  struct Case {
    std::string machine;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string rateless =
      R"({"audio":{"devices":[{"name":"Solo","output_streams":[{"channels":2}],"fail":{"nsrt":"data"}}]}})";
  const std::string zeroOut =
      R"({"audio":{"devices":[{"name":"Quiet","input_streams":[{"channels":2}]}]}})";
  const Case cases[] = {
      {kStudio, {}, "--device is required"},
      {kStudio, {"--device"}, "--device is required"},
      {kStudio, {"--channels", "1"}, "--device is required"},
      {kStudio, {"--device", "nowhere"}, "--channels is required"},
      {kStudio, {"--device", "NoSuch", "--channels", "1"}, "no output device matching \"NoSuch\""},
      {kStudio, {"--device", "NoSuch", "--channels", "x"}, "no output device matching \"NoSuch\""},
      {kStudio, {"--device", "--channels", "1"}, "no output device matching \"--channels\""},
      {kStudio, {"--device", "Mic", "--channels", "1"}, "no output device matching \"Mic\""},
      {zeroOut, {"--device", "Quiet", "--channels", "1"}, "no output device matching \"Quiet\""},
      {kStudio, {"--device", "out", "--channels", ","}, "--channels is empty"},
      {kStudio, {"--device", "out", "--channels", "abc"}, "--channels is empty"},
      {kStudio,
       {"--device", "out", "--channels", "0"},
       "channel 0 doesn't exist: the device has 2 outputs"},
      {kStudio,
       {"--device", "out", "--channels", "1,5,7"},
       "channel 5 doesn't exist: the device has 2 outputs"},
      {kStudio,
       {"--device", "studio", "--channels", "10,11"},
       "channel 11 doesn't exist: the device has 10 outputs"},
      {withRefusal(R"("find":true)"),
       {"--device", "solo", "--channels", "1"},
       "no HAL output unit"},
      {withRefusal(R"("instance":-1)"),
       {"--device", "solo", "--channels", "1"},
       "can't create HAL unit"},
      {withRefusal(R"("instance":0)"),
       {"--device", "solo", "--channels", "1"},
       "can't create HAL unit"},
      {withRefusal(R"("current_device":-2)"),
       {"--device", "solo", "--channels", "1"},
       "can't select the device"},
      {withRefusal(R"("stream_format":-10868)"),
       {"--device", "solo", "--channels", "1"},
       "the device refused 2 float channels at 44100.0 Hz"},
      {rateless,
       {"--device", "solo", "--channels", "1"},
       "the device refused 2 float channels at 0.0 Hz"},
      {withRefusal(R"("render_callback":-3)"),
       {"--device", "solo", "--channels", "1"},
       "can't set the render callback"},
      {withRefusal(R"("initialize":-4)"),
       {"--device", "solo", "--channels", "1"},
       "can't initialize the unit"},
      {withRefusal(R"("start":-5)"),
       {"--device", "solo", "--channels", "1"},
       "can't start the unit"},
      {kStudio,
       {"--device", "out", "--channels", "1", "--ring-ms", "1e300"},
       "the ring is too large: 1e+300 ms at 44100.0 Hz for 1 channel"},
      {R"({"audio":{"devices":[{"id":-3,"name":"Bad"}]}})",
       {"--device", "bad", "--channels", "1"},
       "sim: audio.devices[0].id must be an unsigned 32-bit number"},
      {kStudio,
       {"--device", "out", "--channels", "1,2", "--ring-ms", "1e15"},
       "can't allocate a ring of 44100000000000000 frames for 2 channels"},
  };
  for (const Case& c : cases) {
    const Outcome r = Machine(c.machine).run(c.args);
    const std::string what = c.args.empty() ? "(no arguments)" : c.args.back();
    EXPECT_EQ(withoutSanitizerNotes(r.err), "clockpipe: " + c.err + "\n") << what;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
  }
}

// The system underneath comes from the environment alone; empty values count as unset.
TEST(Backends, ChosenByTheEnvironment) {
  const Machine m(kStudio);
  auto run = [&](const std::string& backend, const std::string& sim,
                 std::vector<std::string> args) {
    Spawn s = m.spawn(std::move(args));
    s.env = {{"CLOCKPIPE_BACKEND", backend}, {"CLOCKPIPE_SIM", sim}};
    return marquell::test::runProgram(s);
  };

  const Outcome unknown = run("nosuch", m.description, {"--list"});
  EXPECT_EQ(unknown.err, "clockpipe: unknown CLOCKPIPE_BACKEND \"nosuch\": this build has " +
                             std::string(CLOCKPIPE_BACKENDS) + "\n");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");

  // A description means the simulated machine, whatever else this build has.
  const Outcome described = run("", m.description, {"--list"});
  EXPECT_EQ(described.lines(),
            (std::vector<std::string>{"10\t48000\tStudio Out", "2\t44100\tOut"}));
  EXPECT_EQ(described.status, 0);

  if (std::string(CLOCKPIPE_BACKENDS) == "sim") {
    // Nothing said and no system backend built: an empty machine, not an error.
    const Outcome empty = run("", "", {"--list-out"});
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.status, 0);
    const Outcome play = run("", "", {"--device", "out", "--channels", "1"});
    EXPECT_EQ(play.err, "clockpipe: no output device matching \"out\"\n");
    EXPECT_EQ(play.status, 1);
  }
}

TEST(Console, ModeChoice) {
  const Machine m(kStudio);
  // A listing flag wins wherever it stands; no device is looked for.
  const Outcome list = m.run({"--device", "X", "--channels", "1", "--list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  // "--midi" without a value counts as absent: playback.
  const Outcome midiLast = m.run({"--device", "Out", "--channels", "1", "--midi"});
  EXPECT_EQ(midiLast.status, 0) << midiLast.err;
  ASSERT_FALSE(midiLast.lines().empty());
  EXPECT_EQ(midiLast.lines()[0].rfind("ok ", 0), 0u);
  // Only the first "--device" counts.
  const Outcome first = m.run({"--device", "Out", "--device", "Studio Out", "--channels", "1"});
  EXPECT_EQ(first.lines().at(0), "ok 44100 2 128 Out");
}

TEST(Console, ExactNameBeatsAnEarlierSubstringAndCaseIsIgnored) {
  const Machine m(kStudio);
  EXPECT_EQ(m.run({"--device", "out", "--channels", "1"}).lines().at(0), "ok 44100 2 128 Out");
  EXPECT_EQ(m.run({"--device", "STUDIO", "--channels", "1"}).lines().at(0),
            "ok 48000 10 310 Studio Out");
  // An exact name without outputs is no candidate: the substring pass finds the other one.
  const Machine unicode(R"({"audio":{"devices":[
    {"name":"ÉCOUTE","input_streams":[{"channels":2}]},
    {"name":"Écoute Deux","output_streams":[{"channels":2}]}]}})");
  EXPECT_EQ(unicode.run({"--device", "écoute", "--channels", "2"}).lines().at(0),
            "ok 48000 2 512 Écoute Deux");
  // A capital sigma that ends a word lowers to the final form that a user types.
  const Machine greek(R"({"audio":{"devices":[
    {"name":"ΑΣ Ärger","output_streams":[{"channels":2}]}]}})");
  EXPECT_EQ(greek.run({"--device", "ας ärger", "--channels", "1"}).lines().at(0),
            "ok 48000 2 512 ΑΣ Ärger");
}

// The "ok " line and the listing print one number for one rate, the pathological ones too.
TEST(Console, OkLineAndListingAgreeOnTheRate) {
  const std::pair<const char*, const char*> cases[] = {
      {"44100.9", "44100"},
      {"9.3e18", "0"},  // beyond the signed 64-bit range
      {"1e300", "0"},
  };
  for (const auto& [rate, printed] : cases) {
    const Machine m(std::string(R"({"audio":{"devices":[{"name":"Odd","rate":)") + rate +
                    R"(,"output_streams":[{"channels":2}]}]}})");
    const Outcome list = m.run({"--list"});
    EXPECT_EQ(list.out, std::string("2\t") + printed + "\tOdd\n") << rate;
    // A ring of the least size: the rate alone would ask for more frames than can be counted.
    const Outcome play = m.run({"--device", "odd", "--channels", "1", "--ring-ms", "0"});
    EXPECT_EQ(play.status, 0) << rate << ": " << play.err;
    EXPECT_EQ(play.lines().at(0), std::string("ok ") + printed + " 2 512 Odd") << rate;
  }
}

// Standard output whose reader has gone: status 1, never death by SIGPIPE, nothing on standard
// error, and the program ends instead of playing on unheard.
TEST(Console, ClosedStandardOutputEndsWithStatusOne) {
  const Machine m(R"({"audio":{"devices":[{"name":"Out","output_streams":[{"channels":2}]}]},
                     "midi":{"destinations":[{"name":"Loop"}]}})");
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int linesRead;
  };
  const Case cases[] = {
      {"playback, no reader for the ok line", {"--device", "out", "--channels", "1"}, 0},
      {"playback, reader gone after the ok line", {"--device", "out", "--channels", "1"}, 1},
      {"playback, reader gone during the run", {"--device", "out", "--channels", "1"}, 30},
      {"device listing", {"--list-out"}, 0},
      {"MIDI listing", {"--midi-list"}, 0},
      {"MIDI, no reader for the ok line", {"--midi", "loop"}, 0},
  };
  for (const Case& c : cases) {
    Spawn s = m.spawn(c.args);
    s.holdInput = true;  // the input stays open: only the closed output can end the run
    s.closeOutputAfterLines = c.linesRead;
    s.timeoutSeconds = 30;
    const Outcome r = marquell::test::runProgram(s);
    EXPECT_EQ(r.status, 1) << c.why;
    EXPECT_EQ(r.err, "") << c.why;
  }
}

TEST(Console, OkLineCarriesRateChannelsLatencyAndTheNameUnchanged) {
  const Machine m(R"({"audio":{"devices":[{"name":"Tab\tName  ","rate":44100.7,"buffer_frames":64,
      "output_streams":[{"channels":3,"latency":5},{"channels":1,"latency":900}],
      "latency":1,"safety_offset":2}]}})");
  const Outcome r = m.run({"--device", "tab\tname  ", "--channels", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines().at(0), "ok 44100 4 72 Tab\tName  ");
}

// The reader may see the end of input only after the first pass, so a pass or two more may come.
TEST(Watchdog, ClosedInputEndsAtOnceWithStatusZero) {
  const Outcome r = Machine(kStudio).run({"--device", "out", "--channels", "1,2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = r.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 20u);
  EXPECT_EQ(lines[0], "ok 44100 2 128 Out");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], "pos 0 0");
}

// Endings while the input stays open, counted in passes ("pos" lines).
TEST(Watchdog, GoneAndSilentEndings) {
  struct Case {
    const char* name;
    const char* faults;
    std::size_t posLines;
    const char* err;
  };
  const Case cases[] = {
      // The first alive test is on pass 20.
      {"gone", R"({"alive_zero_after_blocks":0})", 20, "err Flaky went away"},
      // Pass 1 is never quiet (lastCalls starts at -1): passes 2 to 201 are.
      {"silent", R"({"stop_after_blocks":0})", 201, "err Flaky stopped asking for audio"},
      // A failing alive read is no proof of absence.
      {"alive read fails", R"({"stop_after_blocks":0,"alive_read_fails_after_blocks":0})", 201,
       "err Flaky stopped asking for audio"},
      // Gone and silent together: the alive test on pass 20 comes first.
      {"both", R"({"stop_after_blocks":0,"alive_zero_after_blocks":0})", 20, "err Flaky went away"},
  };
  for (const Case& c : cases) {
    Machine m(std::string(R"({"audio":{"devices":[{"name":"Flaky","output_streams":[{"channels":2}],
        "faults":)") +
              c.faults + "}]}}");
    Spawn s = m.spawn({"--device", "flaky", "--channels", "1"});
    s.holdInput = true;
    const Outcome r = marquell::test::runProgram(s);
    const std::vector<std::string> lines = r.lines();
    ASSERT_EQ(lines.size(), c.posLines + 2) << c.name << "\n" << r.out;
    EXPECT_EQ(lines.back(), c.err) << c.name;
    EXPECT_EQ(lines[1], "pos 0 0") << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
  }
}

// ---- what the device plays ----------------------------------------------------------------

struct Capture {
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::vector<float> samples;
  float at(std::size_t frame, std::size_t chan) const { return samples[frame * channels + chan]; }
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// The capture's chunks are walked as any WAV reader would: fmt for the layout, data (its size
// in ds64 when the file is RF64) for the samples.
Capture readCapture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Capture c;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  std::uint64_t ds64Data = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id(b.data() + at, 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "ds64" && at + 8 + 16 <= b.size()) std::memcpy(&ds64Data, b.data() + at + 16, 8);
    if (id == "fmt " && at + 8 + 16 <= b.size()) {
      std::uint16_t ch;
      std::memcpy(&ch, b.data() + at + 10, 2);
      c.channels = ch;
      c.rate = u32(at + 12);
    }
    if (id == "data") {
      const std::uint64_t bytes = size == 0xFFFFFFFFu ? ds64Data : size;
      c.samples.resize(std::min<std::uint64_t>(bytes, b.size() - at - 8) / 4);
      std::memcpy(c.samples.data(), b.data() + at + 8, c.samples.size() * 4);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return c;
}

std::string le16(const std::vector<std::int16_t>& samples) {
  std::string s;
  for (const std::int16_t v : samples) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xFF));
  }
  return s;
}

const char* kQuad =
    R"({"audio":{"devices":[{"name":"Quad","rate":48000,"buffer_frames":64,"clock":"free",
    "output_streams":[{"channels":4}]}],"capture":"capture.wav"}})";

// The first frame that isn't silent on any channel.
std::size_t firstSound(const Capture& c) {
  for (std::size_t f = 0; f < c.frames(); ++f) {
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      if (c.at(f, ch) != 0.0f) return f;
    }
  }
  return c.frames();
}

// Standard input handed over non-blocking, with the data arriving over time: an empty pipe is
// waited on, not taken for the end of the input, and every frame is played.
TEST(Input, NonBlockingPipeIsWaitedOn) {
  constexpr std::size_t kFrames = 96000;
  Machine m(R"({"audio":{"devices":[{"name":"Quad","rate":48000,"buffer_frames":64,"clock":"free",
      "output_streams":[{"channels":4}]}]}})");
  Spawn s = m.spawn({"--device", "quad", "--channels", "1,2"});
  s.nonBlockingInput = true;
  s.feed = [](int fd) {
    const std::string bytes(kFrames * 4, '\x01');
    // Nothing at first, then the stream in four pieces with pauses between them.
    for (std::size_t piece = 0; piece < 4; ++piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const std::size_t size = bytes.size() / 4;
      if (!marquell::test::writeAll(fd, bytes.data() + piece * size, size)) return;
    }
  };
  const Outcome r = marquell::test::runProgram(s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines().back().rfind("pos 96000 ", 0), 0u) << r.lines().back();
}

// A frame of more than 16 KiB (8194 columns, alternately on channels 1 and 2): every frame is
// assembled and played, and the last two columns are the ones heard.
TEST(Input, FramesWiderThanTheReadChunkArePlayed) {
  constexpr std::size_t kColumns = 8194;
  constexpr std::int16_t kFrames = 300;
  Machine m(R"({"audio":{"devices":[{"name":"Wide","rate":48000,"buffer_frames":256,
      "output_streams":[{"channels":2}]}],"capture":"capture.wav"}})");
  std::string channels;
  for (std::size_t j = 0; j < kColumns; ++j) channels += j % 2 == 0 ? "1," : "2,";
  Spawn s = m.spawn({"--device", "wide", "--channels", channels, "--ring-ms", "0"});
  s.feed = [](int fd) {
    std::vector<std::int16_t> samples;
    for (std::int16_t f = 1; f <= kFrames; ++f) {
      samples.insert(samples.end(), kColumns - 2, 1234);  // overwritten by the later columns
      samples.push_back(f);
      samples.push_back(static_cast<std::int16_t>(-f));
    }
    const std::string bytes = le16(samples);
    marquell::test::writeAll(fd, bytes.data(), bytes.size());
  };
  const Outcome r = marquell::test::runProgram(s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines().back().rfind("pos 300 ", 0), 0u) << r.lines().back();

  const Capture cap = readCapture(m.dir.file("capture.wav"));
  std::int16_t next = 1;
  for (std::size_t f = 0; f < cap.frames() && next <= kFrames; ++f) {
    if (cap.at(f, 0) == 0.0f && cap.at(f, 1) == 0.0f) continue;  // silence between blocks
    ASSERT_EQ(cap.at(f, 0), next / 32768.0f) << "capture frame " << f;
    ASSERT_EQ(cap.at(f, 1), -next / 32768.0f) << "capture frame " << f;
    ++next;
  }
  EXPECT_EQ(next, kFrames + 1);
}

TEST(Playback, RoutesColumnsAndConvertsExactly) {
  struct Case {
    const char* channels;
    std::vector<std::vector<float>> want;  // per input frame, the four output channels
  };
  const std::vector<std::int16_t> input = {-32768, 16384, 32767, -1, 1, 2};  // 3 frames × 2
  const float k = 1.0f / 32768.0f;
  const Case cases[] = {
      {"3,1", {{0.5f, 0, -1.0f, 0}, {-k, 0, 0.999969482421875f, 0}, {2 * k, 0, k, 0}}},
      {"2,2", {{0, 0.5f, 0, 0}, {0, -k, 0, 0}, {0, 2 * k, 0, 0}}},
  };
  for (const Case& c : cases) {
    Machine m(kQuad);
    Spawn s = m.spawn({"--device", "quad", "--channels", c.channels});
    const std::string bytes = le16(input);
    s.feed = [&](int fd) { marquell::test::writeAll(fd, bytes.data(), bytes.size()); };
    const Outcome r = marquell::test::runProgram(s);
    ASSERT_EQ(r.status, 0) << r.err;
    // A free-running device goes on asking after the end: many short blocks, all counted.
    EXPECT_EQ(r.lines().back().rfind("pos 3 ", 0), 0u) << c.channels;
    const Capture cap = readCapture(m.dir.file("capture.wav"));
    ASSERT_EQ(cap.channels, 4u);
    const std::size_t start = firstSound(cap);
    ASSERT_LE(start + 3, cap.frames()) << c.channels;
    for (std::size_t f = 0; f < 3; ++f) {
      for (std::size_t ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(cap.at(start + f, ch), c.want[f][ch])
            << c.channels << " frame " << f << " ch " << ch;
      }
    }
    for (std::size_t f = start + 3; f < cap.frames(); ++f) {
      for (std::size_t ch = 0; ch < 4; ++ch) ASSERT_EQ(cap.at(f, ch), 0.0f);
    }
  }
}

// Millions of sequence-coded frames in random chunk sizes through a ring far smaller than the
// input: every frame is played once, in order, and the last "pos" line counts them all.
TEST(Playback, LongSequenceArrivesCompleteAndInOrder) {
  constexpr std::int64_t kFrames = 3'000'000;
  Machine m(R"({"audio":{"devices":[{"name":"Fast","rate":2000000,"buffer_frames":4096,
      "output_streams":[{"channels":2}]}],"capture":"capture.wav"}})");
  Spawn s = m.spawn({"--device", "fast", "--channels", "1,2", "--ring-ms", "10"});
  s.feed = [](int fd) {
    std::mt19937 rng(5);
    std::vector<std::int16_t> samples;
    samples.reserve(kFrames * 2);
    for (std::int64_t f = 0; f < kFrames; ++f) {
      samples.push_back(static_cast<std::int16_t>(f % 32767 + 1));
      samples.push_back(static_cast<std::int16_t>(-(f / 32767 + 1)));
    }
    const std::string bytes = le16(samples);
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 50000);
      if (!marquell::test::writeAll(fd, bytes.data() + at, n)) return;
      at += n;
    }
  };
  const Outcome r = marquell::test::runProgram(s);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string last = r.lines().back();
  EXPECT_EQ(last.rfind("pos 3000000 ", 0), 0u) << last;

  const Capture cap = readCapture(m.dir.file("capture.wav"));
  std::int64_t next = 0;
  for (std::size_t f = 0; f < cap.frames(); ++f) {
    if (cap.at(f, 0) == 0.0f && cap.at(f, 1) == 0.0f) continue;  // a short block's silence
    const auto lo = static_cast<std::int64_t>(cap.at(f, 0) * 32768.0f);
    const auto hi = static_cast<std::int64_t>(-cap.at(f, 1) * 32768.0f);
    ASSERT_EQ((hi - 1) * 32767 + (lo - 1), next) << "capture frame " << f;
    ++next;
  }
  EXPECT_EQ(next, kFrames);
}

// LTC from the generator, through clockpipe on a paced device, decoded back by libltc.
TEST(Playback, TimecodeSurvivesEndToEnd) {
  Machine m(R"({"audio":{"devices":[{"name":"Timecode Out","rate":48000,"buffer_frames":512,
      "output_streams":[{"channels":4}]}],"capture":"capture.wav"}})");
  Spawn gen;
  gen.program = LTC_GEN_BIN;
  gen.args = {"--seconds", "2", "--fps", "25", "--columns", "2", "--column", "2"};
  const Outcome ltc = marquell::test::runProgram(gen);
  ASSERT_EQ(ltc.status, 0) << ltc.err;

  Spawn s = m.spawn({"--device", "timecode", "--channels", "1,3"});
  s.feed = [&](int fd) { marquell::test::writeAll(fd, ltc.out.data(), ltc.out.size()); };
  const Outcome r = marquell::test::runProgram(s);
  ASSERT_EQ(r.status, 0) << r.err;

  auto decode = [&](const char* channel) {
    Spawn d;
    d.program = LTC_DECODE_BIN;
    d.args = {m.dir.file("capture.wav"), "--channel", channel, "--expect-frames", "50"};
    return marquell::test::runProgram(d);
  };
  const Outcome routed = decode("3");
  EXPECT_EQ(routed.status, 0) << "not every frame came back in order: " << routed.out;
  for (const char* other : {"1", "2", "4"}) {
    EXPECT_EQ(decode(other).out,
              "frames 0 first - last - consecutive no missing 0 repeated 0 peak 0.000000\n")
        << "channel " << other;
  }
}

}  // namespace
