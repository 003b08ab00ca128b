// The built clockpipe on a JACK server of the test's own: the listings, timecode played into
// a recording client and decoded by libltc, the endings the application sees, and MIDI into
// jack_midi_dump.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jack_run.h"
#include "jack_server.h"
#include "process.h"
#include "recorder.h"
#include "temp_dir.h"

namespace {

using jacktest::clockpipe;
using jacktest::eventually;
using jacktest::expectNothingLeft;
using jacktest::hasClient;
using jacktest::JackServer;
using jacktest::MidiDump;
using jacktest::playbackLatency;
using jacktest::portsOf;
using jacktest::Recorder;
using jacktest::timecode;
using marquell::test::Child;
using marquell::test::Outcome;
using marquell::test::runProgram;
using marquell::test::Spawn;
using marquell::test::TempDir;
using namespace std::chrono_literals;

// ---- Listings -----------------------------------------------------------------------------

TEST(JackListings, ShowTheServersPlaybackFirstThenClientsWithAudioInputs) {
  JackServer server;
  Recorder rec(server, "rec", 3);
  // A client with audio outputs only is no device; its MIDI input is a destination.
  jack_client_t* player = server.open("player");
  ASSERT_NE(player, nullptr);
  jack_port_register(player, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  jack_port_register(player, "midi in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);

  // Latency: what JACK gives for the device's ports past them, plus the period.
  const std::string systemLatency =
      std::to_string(playbackLatency(server, "system:playback_1") + 256);
  const std::string recLatency = std::to_string(playbackLatency(server, "rec:in_1") + 256);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;  // extra NAME=VALUE pairs
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"--list"}, {}, {"8\t48000\tsystem", "3\t48000\trec"}},
      {{"--list-kind"}, {}, {"8\t48000\tbuiltin\tsystem", "3\t48000\tvirtual\trec"}},
      {{"--list-out"},
       {},
       {"1\t8\t48000\tbuiltin\t" + systemLatency + "\tsystem",
        "0\t3\t48000\tvirtual\t" + recLatency + "\trec"}},
      {{"--midi-list"}, {}, {"player:midi in"}},
      // On Linux with JACK built, JACK is the machine when nothing else is asked for.
      {{"--list"}, {"CLOCKPIPE_BACKEND="}, {"8\t48000\tsystem", "3\t48000\trec"}},
  };
  for (const Case& c : cases) {
    Spawn s = clockpipe(server, c.args);
    for (const std::string& pair : c.env) {
      const std::size_t eq = pair.find('=');
      for (auto& [k, v] : s.env) {
        if (k == pair.substr(0, eq)) v = pair.substr(eq + 1);
      }
    }
    const Outcome o = runProgram(s);
    EXPECT_EQ(o.status, 0) << c.args[0];
    EXPECT_EQ(o.err, "") << c.args[0];
    EXPECT_EQ(o.lines(), c.expected) << c.args[0];
  }
  jack_client_close(player);
  expectNothingLeft(server);
}

// The recorder the guide suggests as a device, jack_rec of JACK's tools, is listed under its
// client's name, and the guide gives that name.
TEST(JackListings, ShowTheGuidesRecorderUnderTheNameTheGuideGives) {
  JackServer server;
  jack_client_t* player = server.open("player");
  ASSERT_NE(player, nullptr);
  jack_port_register(player, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  ASSERT_EQ(jack_activate(player), 0);
  TempDir dir;
  Spawn s;
  s.program = "/usr/bin/jack_rec";
  s.args = {"-f", dir / "take.wav", "-d", "60", "player:out"};
  s.env = server.env();
  Child recorder(s);
  ASSERT_TRUE(eventually([&] { return !portsOf(server, "^jackrec:").empty(); }))
      << "jack_rec did not come up";
  const Outcome o = runProgram(clockpipe(server, {"--list"}));
  EXPECT_EQ(o.lines(), (std::vector<std::string>{"8\t48000\tsystem", "1\t48000\tjackrec"}));

  std::ifstream guide(JACK_GUIDE);
  const std::string text((std::istreambuf_iterator<char>(guide)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty()) << JACK_GUIDE;
  EXPECT_NE(text.find("`jackrec`"), std::string::npos) << "the guide names the recorder's client";
  jack_client_close(player);
}

TEST(JackWithoutServer, ListingsAreEmptyTheOtherModesFindNothingAndNoServerStarts) {
  jacktest::silenceJack();
  const std::string absent = "marquell-absent-" + std::to_string(::getpid());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"--list"}, 0, ""},
      {{"--list-kind"}, 0, ""},
      {{"--list-out"}, 0, ""},
      {{"--midi-list"}, 0, ""},
      {{"--device", "system", "--channels", "1"},
       1,
       "clockpipe: no output device matching \"system\"\n"},
      {{"--midi", "dump"}, 1, "clockpipe: no MIDI destination matching \"dump\"\n"},
  };
  for (const Case& c : cases) {
    Spawn s;
    s.program = marquell::test::clockpipeProgram();
    s.args = c.args;
    s.env = {{"JACK_DEFAULT_SERVER", absent}, {"CLOCKPIPE_BACKEND", "jack"}};
    const Outcome o = runProgram(s);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0] << ": JACK's own messages must not show";
  }
  jack_status_t status{};
  jack_client_t* c =
      jack_client_open("probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                       &status, absent.c_str());
  EXPECT_EQ(c, nullptr) << "a server was started";
  if (c != nullptr) jack_client_close(c);
}

// ---- Timecode end to end ------------------------------------------------------------------

struct TimecodeCase {
  const char* name;
  double fps;
  const char* channels;  // --channels
  int columns;           // columns of the input
  int column;            // the column that holds the timecode
  unsigned ltcChannel;   // the recorder's channel it must arrive on, from 1
  unsigned newPeriod;    // the server's period changes to this mid-run; 0: never
};

void PrintTo(const TimecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class JackTimecode : public testing::TestWithParam<TimecodeCase> {};

TEST_P(JackTimecode, EveryFrameArrivesOnTheRoutedChannelAndTheOthersStaySilent) {
  const TimecodeCase& c = GetParam();
  constexpr double kSeconds = 2;
  // Every frame is asked for: the periods wait for late clients rather than drop them.
  JackServer server(JackServer::Mode::Synchronous);
  Recorder rec(server, "rec", 4, 15);
  const std::string input = timecode(c.fps, kSeconds, c.column, c.columns);
  const std::size_t frames = input.size() / (2 * std::size_t(c.columns));

  Spawn s = clockpipe(server, {"--device", "rec", "--channels", c.channels});
  s.feed = [&](int fd) {
    const std::size_t half = input.size() / 2 / (2 * c.columns) * (2 * c.columns);
    marquell::test::writeAll(fd, input.data(), half);
    if (c.newPeriod != 0) {
      jack_client_t* tweak = server.open("tweak");
      jack_set_buffer_size(tweak, c.newPeriod);
      jack_client_close(tweak);
    }
    marquell::test::writeAll(fd, input.data() + half, input.size() - half);
  };
  const Outcome o = runProgram(s);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::vector<std::string> out = o.lines();
  ASSERT_GE(out.size(), 2u);
  const std::string latency = std::to_string(playbackLatency(server, "rec:in_1") + 256);
  EXPECT_EQ(out.front(), "ok 48000 4 " + latency + " rec");
  EXPECT_EQ(out.back().rfind("pos " + std::to_string(frames) + " ", 0), 0u) << out.back();
  expectNothingLeft(server);

  // What the recorder heard, after the last block has reached it.
  std::this_thread::sleep_for(50ms);
  rec.leave();
  TempDir dir;
  const std::string wav = dir / "rec.wav";
  rec.writeWav(wav);
  Spawn decode;
  decode.program = LTC_DECODE_BIN;
  decode.args = {wav,
                 "--channel",
                 std::to_string(c.ltcChannel),
                 "--fps",
                 std::to_string(c.fps),
                 "--expect-frames",
                 std::to_string(static_cast<long>(kSeconds * c.fps))};
  const Outcome d = runProgram(decode);
  EXPECT_EQ(d.status, 0) << "decoded: " << d.out << d.err << "clockpipe: " << out.back()
                         << ", overruns: " << rec.xruns();
  for (unsigned ch = 1; ch <= 4; ++ch) {
    if (ch == c.ltcChannel) continue;
    const std::vector<float> samples = rec.channel(ch - 1);
    float peak = 0;
    for (const float v : samples) peak = std::max(peak, std::fabs(v));
    EXPECT_EQ(peak, 0.0f) << "channel " << ch << " is not silent";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JackTimecode,
    testing::Values(TimecodeCase{"At25FpsOnChannel3", 25, "3", 1, 1, 3, 0},
                    TimecodeCase{"At29_97FpsSecondColumnOnChannel4", 29.97, "2,4", 2, 2, 4, 0},
                    TimecodeCase{"WhileThePeriodDoubles", 25, "1", 1, 1, 1, 512}),
    [](const testing::TestParamInfo<TimecodeCase>& p) { return std::string(p.param.name); });

// ---- Endings ------------------------------------------------------------------------------

// Input that would last far longer than the test: the run must end by itself.
const std::string& endlessInput() {
  static const std::string input = timecode(25, 20, 1, 1);
  return input;
}

TEST(JackEndings, TheDevicesClientLeavingMidRunIsWentAway) {
  JackServer server;
  Recorder rec(server, "rec", 2);
  Spawn s = clockpipe(server, {"--device", "rec", "--channels", "1"});
  s.holdInput = true;
  s.feed = [&](int fd) {
    const std::string& input = endlessInput();
    marquell::test::writeAll(fd, input.data(), 48000 * 2 / 2);  // half a second
    EXPECT_TRUE(
        eventually([&] { return rec.frames() > 0 && !portsOf(server, "^clockpipe:").empty(); }));
    std::this_thread::sleep_for(200ms);
    rec.leave();
    marquell::test::writeAll(fd, input.data(), input.size());  // until the program has gone
  };
  const Outcome o = runProgram(s);
  EXPECT_EQ(o.status, 1);
  ASSERT_FALSE(o.lines().empty());
  EXPECT_EQ(o.lines().back(), "err rec went away");
  EXPECT_EQ(o.err, "");
  expectNothingLeft(server);
}

TEST(JackEndings, TheServerStoppingMidRunIsStoppedAskingForAudio) {
  JackServer server;
  Spawn s = clockpipe(server, {"--device", "system", "--channels", "1,2"});
  s.holdInput = true;
  s.feed = [&](int fd) {
    const std::string input = timecode(25, 20, 1, 2);
    marquell::test::writeAll(fd, input.data(), 48000 * 4 / 2);
    std::this_thread::sleep_for(200ms);
    server.stop();
    marquell::test::writeAll(fd, input.data(), input.size());
  };
  const Outcome o = runProgram(s);
  EXPECT_EQ(o.status, 1);
  ASSERT_FALSE(o.lines().empty());
  EXPECT_EQ(o.lines().back(), "err system stopped asking for audio");
  EXPECT_EQ(o.err, "") << "JACK's own messages must not show";
}

// ---- MIDI ---------------------------------------------------------------------------------

TEST(JackMidi, EveryLineArrivesInOrderAtJackMidiDumpAndNothingIsLostAtTheEnd) {
  JackServer server(JackServer::Mode::Synchronous);
  MidiDump dump(server, "dump");
  std::string input;
  std::vector<std::string> expected;
  // Clock, notes, controllers and a whole SysEx message, each on a line of its own; the last
  // ones written just before the input ends.
  for (int i = 0; i < 60; ++i) {
    char line[64];
    switch (i % 4) {
      case 0:
        std::snprintf(line, sizeof line, "f8");
        break;
      case 1:
        std::snprintf(line, sizeof line, "90 %02x 7f", i);
        break;
      case 2:
        std::snprintf(line, sizeof line, "  B0   07 %02X  ", i);
        break;
      default:
        std::snprintf(line, sizeof line, "f0 7f 7f 01 01 %02x 00 00 %02x f7", i % 24, i);
        break;
    }
    input += line;
    input += '\n';
    std::string bytes;
    for (const char* p = line; *p != '\0'; ++p) {
      if (*p == ' ') {
        if (!bytes.empty() && bytes.back() != ' ') bytes += ' ';
      } else {
        bytes += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      }
    }
    while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
    expected.push_back(bytes);
  }
  Spawn s = clockpipe(server, {"--midi", "dump"});
  s.feed = [&](int fd) { marquell::test::writeAll(fd, input.data(), input.size()); };
  const Outcome o = runProgram(s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "ok dump:input\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(dump.stop(), expected);
  expectNothingLeft(server);
}

TEST(JackMidi, ADestinationThatDisappearsIsGone) {
  JackServer server;
  auto dump = std::make_unique<MidiDump>(server, "dump");
  Child run(clockpipe(server, {"--midi", "dump"}));
  EXPECT_EQ(run.readLine(5000ms), "ok dump:input");
  // Sent and connected before the destination goes. A period the loaded machine made late
  // may drop a line on its way (the server runs asynchronously here): send until one is in.
  bool arrived = false;
  for (int i = 0; i < 10 && !arrived; ++i) {
    run.write("f8\n");
    arrived = dump->child.readLine(1000ms).find(": f8") != std::string::npos;
  }
  EXPECT_TRUE(arrived);
  ::kill(dump->child.pid(), SIGKILL);
  dump.reset();
  EXPECT_TRUE(eventually([&] { return portsOf(server, "^dump:").empty(); }));
  run.write("f8\n");
  const Outcome o = run.collect(5000ms);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "err dump:input is gone (unplugged?)\n");
  EXPECT_EQ(o.err, "");
  expectNothingLeft(server);
}

}  // namespace
