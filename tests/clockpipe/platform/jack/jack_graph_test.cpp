// The built clockpipe in a JACK graph that misbehaves around it: a server frozen mid-run, ports
// of the device renamed, connections removed by a patchbay, other clients of a synchronous
// server at each of our endings, MIDI at the very start of a run and in bursts larger than
// the queue to the process thread. Each case runs on a server of its own.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "jack_run.h"
#include "jack_server.h"
#include "process.h"
#include "recorder.h"

namespace {

using jacktest::clockpipe;
using jacktest::eventually;
using jacktest::expectNothingLeft;
using jacktest::JackServer;
using jacktest::MidiDump;
using jacktest::MidiSink;
using jacktest::portsOf;
using jacktest::Recorder;
using jacktest::timecode;
using marquell::test::Child;
using marquell::test::Outcome;
using marquell::test::runProgram;
using marquell::test::Spawn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// Reads the run's lines until one that is not a "pos" line comes (the ending) or `limit`
// passes (an empty line then).
std::string readEnding(Child& run, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const std::string line = run.readLine(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line.empty() && line.rfind("pos ", 0) != 0) return line;
  }
  return "";
}

// Reads "pos" lines until one says that more than `frames` have been played.
bool readUntilPlayed(Child& run, long frames, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const std::string line = run.readLine(50ms);
    long played = 0;
    if (std::sscanf(line.c_str(), "pos %ld", &played) == 1 && played > frames) return true;
  }
  return false;
}

bool connected(const JackServer& server, const std::string& from, const std::string& to) {
  jack_client_t* c = server.open("lookup");
  if (c == nullptr) return false;
  jack_port_t* port = jack_port_by_name(c, from.c_str());
  const bool linked = port != nullptr && jack_port_connected_to(port, to.c_str()) != 0;
  jack_client_close(c);
  return linked;
}

// What a patchbay does when the user removes a connection.
void disconnect(const JackServer& server, const std::string& from, const std::string& to) {
  jack_client_t* c = server.open("patchbay");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(jack_disconnect(c, from.c_str(), to.c_str()), 0);
  jack_client_close(c);
  EXPECT_TRUE(eventually([&] { return !connected(server, from, to); }));
}

// 16-bit mono input: four seconds of timecode.
const std::string& monoTimecode() {
  static const std::string input = timecode(25, 4, 1, 1);
  return input;
}

// ---- A frozen server ----------------------------------------------------------------------

// A server stopped where it stands (a Ctrl-Z on jackd in a terminal) calls no client. The run
// ends as for any device that stops asking: the line about a second later, and the exit soon
// after it, with the server never answering in between. The input has ended already, so
// that closing standard input is seen not to end the run either.
TEST(JackFrozenServer, EndsAPlaybackRunAsStoppedAskingForAudio) {
  JackServer server;
  Child run(clockpipe(server, {"--device", "system", "--channels", "1", "--ring-ms", "5000"}));
  ASSERT_EQ(run.readLine(10000ms).rfind("ok 48000 8 ", 0), 0u);
  run.write(monoTimecode());
  run.closeInput();
  ASSERT_TRUE(readUntilPlayed(run, 4800));

  server.freeze();
  const auto frozen = Clock::now();
  const std::string ending = readEnding(run, 8000ms);
  const auto line = since(frozen);
  const Outcome o = run.collect(8000ms);
  const auto exit = since(frozen);
  server.thaw();
  RecordProperty("line_ms", static_cast<int>(line.count()));
  RecordProperty("exit_ms", static_cast<int>(exit.count()));

  EXPECT_EQ(ending, "err system stopped asking for audio");
  EXPECT_GE(line, 900ms);
  EXPECT_LE(line, 3000ms);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  // The exit does not wait for the frozen server beyond a bounded attempt to leave it.
  EXPECT_LE(exit - line, 2500ms) << "line after " << line.count() << " ms";
  expectNothingLeft(server);
}

// In the MIDI mode a line that a frozen server never takes is a failed send, once it is clear
// that the server has stopped taking packets; nothing else waits on the server meanwhile.
TEST(JackFrozenServer, EndsAMidiRunAsAFailedSend) {
  JackServer server;
  MidiSink sink(server, "sink");
  Child run(clockpipe(server, {"--midi", "sink"}));
  ASSERT_EQ(run.readLine(10000ms), "ok sink:in");
  run.write("f8\n");
  ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));

  server.freeze();
  const auto frozen = Clock::now();
  run.write("fa\n");
  run.closeInput();
  const std::string ending = run.readLine(10000ms);
  const auto line = since(frozen);
  const Outcome o = run.collect(8000ms);
  const auto exit = since(frozen);
  server.thaw();
  RecordProperty("line_ms", static_cast<int>(line.count()));
  RecordProperty("exit_ms", static_cast<int>(exit.count()));

  EXPECT_EQ(ending, "err MIDISend to sink:in failed (-10838)");
  // A send gives a server three seconds without a period of ours before it fails: a loaded
  // machine holds a graph up for a second now and then.
  EXPECT_GE(line, 2500ms);
  EXPECT_LE(line, 6000ms);
  EXPECT_EQ(o.status, 1);
  EXPECT_LE(exit - line, 2500ms) << "line after " << line.count() << " ms";
  expectNothingLeft(server);
}

// ---- Other clients of a synchronous server at our endings ---------------------------------

// A synchronous server runs a period only once every client of its graph has run it; a
// client that dies while still in the graph holds every other client until the server gives
// up on it. Each ending leaves the graph first, so the other clients play on.
class JackEndingsLeaveTheGraph : public testing::Test {
 protected:
  JackServer server{JackServer::Mode::Synchronous};
  // Another program of the studio, whose periods must go on. A server that waits for a client
  // that died in its graph holds them about five seconds; a loaded machine holds them a
  // second now and then.
  Recorder watch{server, "watch", 1, 60};

  // The longest time the watching client was held since its last reset, until well after
  // the run ended: long enough for a server that waits for a dead client to show it.
  std::chrono::milliseconds stallAfterTheRun() {
    const std::size_t atExit = watch.frames();
    EXPECT_TRUE(eventually([&] { return watch.frames() > atExit + 48000; }, 20000ms))
        << "the other client's periods did not go on";
    return watch.longestPause();
  }
};

TEST_F(JackEndingsLeaveTheGraph, WhenTheDeviceWentAway) {
  Recorder rec(server, "rec", 2);
  Child run(clockpipe(server, {"--device", "rec", "--channels", "1"}));
  ASSERT_EQ(run.readLine(10000ms).rfind("ok 48000 2 ", 0), 0u);
  std::thread feeder([&] { run.write(monoTimecode()); });
  ASSERT_TRUE(readUntilPlayed(run, 4800));
  watch.resetLongestPause();
  rec.leave();
  EXPECT_EQ(readEnding(run, 8000ms), "err rec went away");
  const Outcome o = run.collect(8000ms);
  feeder.join();
  EXPECT_EQ(o.status, 1);
  const auto stall = stallAfterTheRun();
  RecordProperty("stall_ms", static_cast<int>(stall.count()));
  EXPECT_LT(stall, 3000ms);
  expectNothingLeft(server);
}

TEST_F(JackEndingsLeaveTheGraph, WhenTheServerStoppedAskingForAWhile) {
  Child run(clockpipe(server, {"--device", "system", "--channels", "1", "--ring-ms", "5000"}));
  ASSERT_EQ(run.readLine(10000ms).rfind("ok 48000 8 ", 0), 0u);
  run.write(monoTimecode());
  ASSERT_TRUE(readUntilPlayed(run, 4800));
  watch.resetLongestPause();
  // Frozen until the run has given up on it, then going on as before.
  server.freeze();
  const auto frozen = Clock::now();
  EXPECT_EQ(readEnding(run, 8000ms), "err system stopped asking for audio");
  server.thaw();
  const auto held = since(frozen);
  const Outcome o = run.finish(8000ms);
  EXPECT_EQ(o.status, 1);
  const auto stall = stallAfterTheRun();
  RecordProperty("frozen_ms", static_cast<int>(held.count()));
  RecordProperty("stall_ms", static_cast<int>(stall.count()));
  EXPECT_LT(stall, held + 3000ms) << "frozen for " << held.count() << " ms";
  expectNothingLeft(server);
}

TEST_F(JackEndingsLeaveTheGraph, WhenTheMidiDestinationIsGone) {
  MidiSink sink(server, "sink");
  Child run(clockpipe(server, {"--midi", "sink"}));
  ASSERT_EQ(run.readLine(10000ms), "ok sink:in");
  run.write("f8\n");
  ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
  watch.resetLongestPause();
  sink.leave();
  ASSERT_TRUE(eventually([&] { return portsOf(server, "^sink:").empty(); }));
  run.write("f8\n");
  EXPECT_EQ(run.readLine(8000ms), "err sink:in is gone (unplugged?)");
  const Outcome o = run.finish(8000ms);
  EXPECT_EQ(o.status, 1);
  const auto stall = stallAfterTheRun();
  RecordProperty("stall_ms", static_cast<int>(stall.count()));
  EXPECT_LT(stall, 3000ms);
  expectNothingLeft(server);
}

// ---- Ports renamed, connections removed ---------------------------------------------------

// Hosts rename a track's inputs when the track is renamed; the device and our connections to
// it are the same, so the run plays on, every frame of it. The server waits for late clients
// (-S), so that a machine loaded enough to hold up a period cannot end the run another way.
TEST(JackDevicePorts, RenamedMidRunKeepTheRunGoing) {
  JackServer server(JackServer::Mode::Synchronous);
  Recorder rec(server, "rec", 2);
  // Two seconds, as the timecode cases play: every frame has to come through.
  const std::string input = timecode(25, 2, 1, 1);
  std::size_t renamedAt = 0;
  Spawn s = clockpipe(server, {"--device", "rec", "--channels", "1"});
  s.feed = [&](int fd) {
    marquell::test::writeAll(fd, input.data(), input.size() / 4 / 2 * 2);
    EXPECT_TRUE(eventually([&] { return connected(server, "clockpipe:out_1", "rec:in_1"); }));
    std::this_thread::sleep_for(200ms);
    rec.renameInput(1, "track 2");  // outside --channels: silence goes there
    rec.renameInput(0, "track 1");
    renamedAt = rec.frames();
    marquell::test::writeAll(fd, input.data() + input.size() / 4 / 2 * 2,
                             input.size() - input.size() / 4 / 2 * 2);
  };
  const Outcome o = runProgram(s);
  EXPECT_EQ(o.status, 0) << o.out.substr(o.out.size() > 200 ? o.out.size() - 200 : 0);
  ASSERT_FALSE(o.lines().empty());
  EXPECT_EQ(o.lines().back().rfind("pos " + std::to_string(input.size() / 2) + " ", 0), 0u)
      << o.lines().back();
  EXPECT_FALSE(portsOf(server, "^rec:track 1$").empty());
  // The timecode still reached the renamed input.
  const std::vector<float> heard = rec.channel(0);
  float peak = 0;
  for (std::size_t f = renamedAt; f < heard.size(); ++f) peak = std::max(peak, std::fabs(heard[f]));
  EXPECT_GT(peak, 0.1f);
  expectNothingLeft(server);
}

// A connection we made, removed by someone else, leaves the device without what we play: the
// run ends as when the device loses a port. The same for any of the device's inputs, the
// silent ones included.
TEST(JackLostConnection, ToTheDeviceIsWentAway) {
  for (const char* ours : {"clockpipe:out_1", "clockpipe:out_2"}) {
    SCOPED_TRACE(ours);
    JackServer server;
    Recorder rec(server, "rec", 2);
    const std::string theirs = std::string("rec:in_") + ours[std::string(ours).size() - 1];
    const std::string input = timecode(25, 20, 1, 1);
    Child run(clockpipe(server, {"--device", "rec", "--channels", "1"}));
    ASSERT_EQ(run.readLine(10000ms).rfind("ok 48000 2 ", 0), 0u);
    std::thread feeder([&] { run.write(input); });
    EXPECT_TRUE(readUntilPlayed(run, 4800));
    disconnect(server, ours, theirs);
    EXPECT_EQ(readEnding(run, 8000ms), "err rec went away");
    const Outcome o = run.collect(8000ms);
    feeder.join();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    expectNothingLeft(server);
  }
}

TEST(JackLostConnection, ToTheMidiDestinationIsGone) {
  JackServer server;
  MidiSink sink(server, "sink");
  Child run(clockpipe(server, {"--midi", "sink"}));
  ASSERT_EQ(run.readLine(10000ms), "ok sink:in");
  run.write("f8\n");
  ASSERT_TRUE(eventually([&] { return sink.count() == 1; }));
  disconnect(server, "MARQUELL:timecode", "sink:in");
  run.write("f8\n");
  const Outcome o = run.finish(8000ms);
  EXPECT_EQ(o.out, "err sink:in is gone (unplugged?)\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(sink.count(), 1u);
  expectNothingLeft(server);
}

// ---- MIDI at the start of a run and in bursts ---------------------------------------------

// Two threads that keep both cores busy, as other programs of a loaded machine do: every
// wake-up of the server and of clockpipe lands on a busy core. At the lowest priority, so that
// they only take what the test's programs (and the tests running beside them) leave.
class BusyLoops {
 public:
  BusyLoops() {
    for (auto& t : threads_) {
      t = std::thread([this] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyLoops() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread threads_[2];
};

// The first line of a run goes out once the connection to the destination is in place, not
// into a period that still has our port unconnected: each of many short runs delivers its
// one line.
TEST(JackMidiStart, TheFirstLineOfEveryRunArrives) {
  JackServer server(JackServer::Mode::Synchronous);
  MidiDump dump(server, "dump");
  BusyLoops load;
  constexpr int kRuns = 40;
  std::vector<std::string> expected;
  for (int i = 0; i < kRuns; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "f0 7d %02x f7", i);
    expected.emplace_back(line);
    Spawn s = clockpipe(server, {"--midi", "dump"});
    const std::string text = std::string(line) + "\n";
    s.feed = [&](int fd) { marquell::test::writeAll(fd, text.data(), text.size()); };
    const Outcome o = runProgram(s);
    EXPECT_EQ(o.status, 0) << "run " << i << ": " << o.out << o.err;
  }
  const std::vector<std::string> heard = dump.stop();
  RecordProperty("delivered", static_cast<int>(heard.size()));
  EXPECT_EQ(heard, expected);
  expectNothingLeft(server);
}

struct BurstCase {
  const char* name;
  unsigned period;
  int lines;
};

// The case's name in ctest's name for it, which would otherwise show the bytes of the case,
// a pointer among them, and change from build to build.
void PrintTo(const BurstCase& c, std::ostream* os) {
  *os << c.name;
}

class JackMidiBurst : public testing::TestWithParam<BurstCase> {};

// Lines written faster than the periods take them (a long period holds a thousand lines of a
// burst) wait for room rather than fail: every one arrives, in order.
TEST_P(JackMidiBurst, EveryLineArrivesInOrder) {
  const BurstCase& c = GetParam();
  JackServer server(JackServer::Mode::Synchronous, c.period);
  MidiSink sink(server, "sink");
  std::string input;
  std::vector<std::vector<unsigned char>> expected;
  for (int i = 0; i < c.lines; ++i) {
    const auto a = static_cast<unsigned char>((i >> 7) & 0x7f);
    const auto b = static_cast<unsigned char>(i & 0x7f);
    char line[32];
    std::snprintf(line, sizeof line, "90 %02x %02x\n", a, b);
    input += line;
    expected.push_back({0x90, a, b});
  }
  Spawn s = clockpipe(server, {"--midi", "sink"});
  s.feed = [&](int fd) { marquell::test::writeAll(fd, input.data(), input.size()); };
  const Outcome o = runProgram(s);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "ok sink:in\n");
  const std::vector<std::vector<unsigned char>> heard = sink.events();
  RecordProperty("delivered", static_cast<int>(heard.size()));
  EXPECT_EQ(heard.size(), expected.size());
  EXPECT_TRUE(heard == expected) << "delivered " << heard.size() << " of " << c.lines;
  expectNothingLeft(server);
}

INSTANTIATE_TEST_SUITE_P(Cases, JackMidiBurst,
                         testing::Values(BurstCase{"Of1100AtPeriod4096", 4096, 1100},
                                         BurstCase{"Of3000AtPeriod4096", 4096, 3000},
                                         BurstCase{"Of20000AtPeriod2048", 2048, 20000}),
                         [](const testing::TestParamInfo<BurstCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
