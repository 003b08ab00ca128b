// The built clockpipe on a headless PipeWire daemon of the test program's own: the listings
// against pw-dump's view of the graph, timecode played into a null sink and recorded from its
// monitor by jack_rec (under pw-jack), compared sample for sample and decoded by libltc, MIDI
// into jack_midi_dump, and the endings the application sees.
//
// One daemon serves every test of the program (it takes about a second to come up); the
// tests that kill or freeze a daemon start one of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/queries.h"
#include "midi_dump.h"
#include "pipewire_daemon.h"
#include "pipewire_xruns.h"
#include "platform/pipewire/pipewire.h"
#include "platform/registry.h"
#include "process.h"
#include "sim_machine.h"
#include "temp_dir.h"
#include "wav_reader.h"

// The backend's connection in this process, with libpipewire's loop and data threads, lives
// until the process ends, as it does in clockpipe; it is never joined. ThreadSanitizer would
// report that at exit; it is the design, not a leak.
extern "C" __attribute__((used)) const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}

namespace {

using clockpipe::platform::AudioObjectID;
using clockpipe::platform::kAudioDevicePropertyDeviceUID;
using clockpipe::platform::kAudioObjectPropertyName;
using marquell::test::Child;
using marquell::test::eightSink;
using marquell::test::installedProgram;
using marquell::test::Outcome;
using marquell::test::PipeWireDaemon;
using marquell::test::pipewireTool;
using marquell::test::runProgram;
using marquell::test::Spawn;
using marquell::test::stereoSink;
using marquell::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// ---- The shared daemon --------------------------------------------------------------------

PipeWireDaemon* shared = nullptr;

class SharedDaemon : public testing::Environment {
 public:
  void SetUp() override {
    daemon_ = std::make_unique<PipeWireDaemon>();
    shared = daemon_.get();
  }
  void TearDown() override {
    shared = nullptr;
    daemon_.reset();
  }

 private:
  std::unique_ptr<PipeWireDaemon> daemon_;
};

[[maybe_unused]] testing::Environment* const sharedDaemon =
    testing::AddGlobalTestEnvironment(new SharedDaemon);

Spawn clockpipe(const PipeWireDaemon& daemon, std::vector<std::string> args) {
  Spawn s;
  s.program = marquell::test::clockpipeProgram();
  s.args = std::move(args);
  s.env = daemon.env();
  s.env.emplace_back("CLOCKPIPE_BACKEND", "pipewire");
  s.env.emplace_back("CLOCKPIPE_SIM", "");
  s.timeoutSeconds = 60;
  return s;
}

Spawn tool(const PipeWireDaemon& daemon, std::vector<std::string> args) {
  Spawn s;
  s.program = installedProgram(args.front());
  s.args.assign(args.begin() + 1, args.end());
  s.env = daemon.env();
  return s;
}

// Polls `done` until it holds or `limit` passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// LTC from tools/ltc: `seconds` of timecode on `column` of `columns`, as clockpipe's input.
std::string timecode(double fps, double seconds, int column, int columns) {
  Spawn s;
  s.program = LTC_GEN_BIN;
  s.args = {"--rate",    "48000",
            "--fps",     std::to_string(fps),
            "--seconds", std::to_string(seconds),
            "--column",  std::to_string(column),
            "--columns", std::to_string(columns)};
  const Outcome gen = runProgram(s);
  EXPECT_EQ(gen.status, 0) << gen.err;
  return gen.out;
}

// ---- The graph as pw-dump sees it ---------------------------------------------------------

struct Dump {
  json objects;

  explicit Dump(const PipeWireDaemon& daemon)
      : objects(json::parse(pipewireTool(daemon, {"pw-dump"}), nullptr, false)) {}

  static const json& props(const json& o) {
    static const json none = json::object();
    const auto info = o.find("info");
    if (info == o.end() || !info->is_object()) return none;
    const auto p = info->find("props");
    return p != info->end() && p->is_object() ? *p : none;
  }
  static std::string text(const json& props, const char* key) {
    const auto v = props.find(key);
    return v != props.end() && v->is_string() ? v->get<std::string>() : std::string();
  }
  std::vector<const json*> ofType(const char* type) const {
    std::vector<const json*> found;
    if (!objects.is_array()) return found;
    for (const json& o : objects) {
      if (o.value("type", "") == std::string("PipeWire:Interface:") + type) found.push_back(&o);
    }
    return found;
  }
  const json* metadata(const char* name, const char* key) const {
    for (const json* m : ofType("Metadata")) {
      if (text((*m)["props"], "metadata.name") != name) continue;
      for (const json& entry : (*m)["metadata"]) {
        if (entry.value("key", "") == key) return &entry["value"];
      }
    }
    return nullptr;
  }
  // The id of the node named `name`, if there is one.
  std::optional<int> node(const std::string& name) const {
    for (const json* n : ofType("Node")) {
      if (text(props(*n), "node.name") == name) return (*n)["id"].get<int>();
    }
    return std::nullopt;
  }
};

// What --list-out must print, worked out from pw-dump alone: the sinks in the order the
// graph made them, their playback ports as channels, the graph's rate, builtin where a
// device API stands behind the node, the ports' playback latency plus the 1024-frame period
// clockpipe asks for, and the default sink's mark.
std::vector<std::string> expectedListOut(const Dump& d) {
  std::uint32_t rate = 0;
  if (const json* r = d.metadata("settings", "clock.rate")) rate = r->get<std::uint32_t>();
  if (const json* f = d.metadata("settings", "clock.force-rate"); f && f->get<int>() != 0) {
    rate = f->get<std::uint32_t>();
  }
  std::string defaultName;
  if (const json* v = d.metadata("default", "default.audio.sink")) {
    // pw-dump shows the JSON value parsed; older ones showed its text.
    const json value = v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : *v;
    if (value.is_object()) defaultName = value.value("name", "");
  }
  std::map<int, std::string> deviceApis;
  for (const json* dev : d.ofType("Device")) {
    deviceApis[(*dev)["id"].get<int>()] = Dump::text(Dump::props(*dev), "device.api");
  }
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  for (const json* n : d.ofType("Node")) {
    const json& p = Dump::props(*n);
    const std::string cls = Dump::text(p, "media.class");
    if (cls != "Audio/Sink" && cls != "Audio/Duplex") continue;
    const int id = (*n)["id"].get<int>();
    int channels = 0;
    double latency = 0;
    for (const json* port : d.ofType("Port")) {
      const json& pp = Dump::props(*port);
      if (pp.value("node.id", -1) != id || Dump::text(pp, "port.direction") != "in" ||
          Dump::text(pp, "format.dsp") != "32 bit float mono audio") {
        continue;
      }
      ++channels;
      for (const json& l : (*port)["info"]["params"].value("Latency", json::array())) {
        if (l.value("direction", "") != "Input") continue;
        latency = std::max(latency, l.value("maxQuantum", 0.0) * 1024 + l.value("maxRate", 0) +
                                        l.value("maxNs", 0.0) * rate / 1e9);
      }
    }
    if (channels == 0) continue;
    std::string api = Dump::text(p, "device.api");
    if (api.empty() && p.contains("device.id")) api = deviceApis[p["device.id"].get<int>()];
    const std::string line = std::string(Dump::text(p, "node.name") == defaultName ? "1" : "0") +
                             "\t" + std::to_string(channels) + "\t" + std::to_string(rate) + "\t" +
                             (api.empty() ? "virtual" : "builtin") + "\t" +
                             std::to_string(std::lround(latency) + 1024) + "\t" +
                             Dump::text(p, "node.description");
    lines.emplace_back(p["object.serial"].get<std::uint64_t>(), line);
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> out;
  for (auto& [serial, line] : lines) out.push_back(line);
  return out;
}

// A null sink made for one test and removed with it (pw-cli, lingering after pw-cli ends),
// never suspended, as the daemon's own (pipewire_daemon.cpp says why).
class ExtraSink {
 public:
  ExtraSink(const PipeWireDaemon& daemon, const std::string& name, const std::string& description,
            const std::string& extraProps = "")
      : daemon_(daemon), name_(name) {
    const Outcome o =
        runProgram(tool(daemon, {"pw-cli", "create-node", "adapter",
                                 "{ factory.name=support.null-audio-sink node.name=" + name +
                                     " node.description=\"" + description +
                                     "\" media.class=Audio/Sink audio.position=[ FL FR ] "
                                     "object.linger=true session.suspend-timeout-seconds=0 " +
                                     extraProps + " }"}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(eventually([&] {
      return pipewireTool(daemon, {"pw-link", "-i"}).find(name + ":playback_FR") !=
             std::string::npos;
    })) << name
        << " did not come up";
  }
  ~ExtraSink() { remove(); }
  ExtraSink(const ExtraSink&) = delete;
  ExtraSink& operator=(const ExtraSink&) = delete;

  void remove() {
    if (removed_) return;
    removed_ = true;
    if (const std::optional<int> id = Dump(daemon_).node(name_)) {
      runProgram(tool(daemon_, {"pw-cli", "destroy", std::to_string(*id)}));
    }
  }

 private:
  const PipeWireDaemon& daemon_;
  std::string name_;
  bool removed_ = false;
};

// After any ending the graph keeps nothing of the program: no node, no port.
void expectNothingLeft(const PipeWireDaemon& daemon) {
  EXPECT_TRUE(eventually([&] {
    const Dump d(daemon);
    return !d.node("clockpipe") && !d.node("MARQUELL");
  })) << "a node of clockpipe is still in the graph";
}

// ---- Listings -----------------------------------------------------------------------------

TEST(PipeWireListings, MatchPwDumpsViewOfTheGraph) {
  const PipeWireDaemon& daemon = *shared;
  // A node that says a device API stands behind it, as ALSA's and Bluetooth's nodes do.
  const ExtraSink card(daemon, "marquell-card", "Marquell Card", "device.api=alsa");
  const std::vector<std::string> expected = expectedListOut(Dump(daemon));
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[0], "1\t2\t48000\tvirtual\t1024\tMarquell Stereo");
  EXPECT_EQ(expected[2], "0\t2\t48000\tbuiltin\t1024\tMarquell Card");

  const Outcome out = runProgram(clockpipe(daemon, {"--list-out"}));
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.lines(), expected);

  // The other two listings are cuts of the same fields.
  std::vector<std::string> list, kinds;
  for (const std::string& line : expected) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
      f.push_back(line.substr(at, tab - at));
    }
    f.push_back(line.substr(at));
    list.push_back(f[1] + "\t" + f[2] + "\t" + f[5]);
    kinds.push_back(f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[5]);
  }
  EXPECT_EQ(runProgram(clockpipe(daemon, {"--list"})).lines(), list);
  EXPECT_EQ(runProgram(clockpipe(daemon, {"--list-kind"})).lines(), kinds);

  // With nothing asked for, the daemon that answers is the machine.
  Spawn automatic = clockpipe(daemon, {"--list"});
  automatic.env.emplace_back("CLOCKPIPE_BACKEND", "");
  const Outcome chosen = runProgram(automatic);
  EXPECT_EQ(chosen.lines(), list);
  EXPECT_EQ(chosen.err, "");
}

TEST(PipeWireListings, MidiDestinationsAreTheGraphsMidiInputsAsPwLinkNamesThem) {
  const PipeWireDaemon& daemon = *shared;
  Child dump(tool(daemon, {"pw-jack", "jack_midi_dump", "listed"}));
  ASSERT_TRUE(eventually([&] {
    return pipewireTool(daemon, {"pw-link", "-i"}).find("listed:input\n") != std::string::npos;
  }));
  // Every MIDI input port pw-dump shows, named as pw-link names it.
  const Dump d(daemon);
  std::vector<std::string> expected;
  for (const json* port : d.ofType("Port")) {
    const json& p = Dump::props(*port);
    if (Dump::text(p, "format.dsp") != "8 bit raw midi" ||
        Dump::text(p, "port.direction") != "in") {
      continue;
    }
    for (const json* node : d.ofType("Node")) {
      if ((*node)["id"] == p["node.id"]) {
        expected.push_back(Dump::text(Dump::props(*node), "node.name") + ":" +
                           Dump::text(p, "port.name"));
      }
    }
  }
  ASSERT_FALSE(expected.empty());
  const std::string links = pipewireTool(daemon, {"pw-link", "-i"});
  for (const std::string& name : expected) {
    EXPECT_NE(links.find(name + "\n"), std::string::npos) << name << " is not pw-link's name";
  }
  const Outcome o = runProgram(clockpipe(daemon, {"--midi-list"}));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.lines(), expected);
  ::kill(dump.pid(), SIGINT);
  dump.collect(5000ms);
}

TEST(PipeWireWithoutDaemon, ListingsAreEmptyAndSayWhichServersWereTried) {
  TempDir empty;  // a runtime directory with no daemon's socket in it
  struct Case {
    std::vector<std::string> args;
    const char* backend;  // CLOCKPIPE_BACKEND
    int status;
    std::string err;
  };
  const std::string note = "clockpipe: no audio server answered (tried pipewire, jack)\n";
  const Case cases[] = {
      {{"--list"}, "", 0, note},
      {{"--list-out"}, "", 0, note},
      {{"--midi-list"}, "", 0, note},
      // Playback and MIDI keep their one fatal line.
      {{"--device", "Marquell Stereo", "--channels", "1"},
       "",
       1,
       "clockpipe: no output device matching \"Marquell Stereo\"\n"},
      {{"--midi", "dump"}, "", 1, "clockpipe: no MIDI destination matching \"dump\"\n"},
      // Asked for by name, the backend's absence is the empty machine it always was.
      {{"--list"}, "pipewire", 0, ""},
  };
  for (const Case& c : cases) {
    Spawn s;
    s.program = marquell::test::clockpipeProgram();
    s.args = c.args;
    s.env = {{"XDG_RUNTIME_DIR", empty.path().string()},
             {"PIPEWIRE_RUNTIME_DIR", empty.path().string()},
             {"PIPEWIRE_REMOTE", "pipewire-0"},
             {"JACK_DEFAULT_SERVER", "marquell-absent-" + std::to_string(::getpid())},
             {"CLOCKPIPE_BACKEND", c.backend},
             {"CLOCKPIPE_SIM", ""}};
    const Outcome o = runProgram(s);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0] << " with CLOCKPIPE_BACKEND=" << c.backend;
  }
}

// ---- Identity, in-process -----------------------------------------------------------------

// The first device named `name` among those the backend lists now; 0 when none is.
AudioObjectID deviceNamed(const std::string& name) {
  for (const AudioObjectID id : clockpipe::deviceIDs()) {
    if (clockpipe::stringProp(id, kAudioObjectPropertyName) == name) return id;
  }
  return 0;
}

TEST(PipeWireBackend, ASinkMadeAgainUnderTheSameNameIsANewDeviceAndTheOldOneStaysGone) {
  const PipeWireDaemon& daemon = *shared;
  daemon.exportEnv();
  const clockpipe::platform::ScopedBackend installed(clockpipe::platform::pipewire::makeAudio(),
                                                     clockpipe::platform::pipewire::makeMidi());
  auto first = std::make_unique<ExtraSink>(daemon, "marquell-again", "Marquell Again");
  AudioObjectID before = 0;
  ASSERT_TRUE(eventually([&] { return (before = deviceNamed("Marquell Again")) != 0; }));
  EXPECT_TRUE(clockpipe::deviceAlive(before));
  EXPECT_EQ(clockpipe::stringProp(before, kAudioDevicePropertyDeviceUID), "marquell-again");
  EXPECT_EQ(clockpipe::outputChannels(before), 2);

  first.reset();
  // Gone: its alive state reads 0 (it is no longer there to be played) and nothing else of
  // it can be read.
  EXPECT_TRUE(eventually([&] { return !clockpipe::deviceAlive(before); }));
  EXPECT_EQ(clockpipe::stringProp(before, kAudioObjectPropertyName), "");
  EXPECT_EQ(clockpipe::outputChannels(before), 0);

  // The daemon may give the new node the old one's id; it is another device all the same.
  const ExtraSink second(daemon, "marquell-again", "Marquell Again");
  AudioObjectID after = 0;
  ASSERT_TRUE(eventually([&] { return (after = deviceNamed("Marquell Again")) != 0; }));
  EXPECT_NE(after, before);
  EXPECT_TRUE(clockpipe::deviceAlive(after));
  EXPECT_FALSE(clockpipe::deviceAlive(before));
}

// ---- Names --------------------------------------------------------------------------------

TEST(PipeWireNames, DeviceMatchesTheMixersNameThenTheNodeName) {
  const PipeWireDaemon& daemon = *shared;
  // Its description holds the other sink's node name.
  const ExtraSink desk(daemon, "marquell-desk", "Desk marquell-eight Speakers");
  struct Case {
    const char* device;
    std::string ok;  // the "ok " line, or the fatal line when empty
  };
  const Case cases[] = {
      {"Marquell Eight", "ok 48000 8 1024 Marquell Eight"},
      {"eight", "ok 48000 8 1024 Marquell Eight"},
      // What pw-link, wpctl and pw-record --target show: exactly, then as a part.
      {"marquell-stereo", "ok 48000 2 1024 Marquell Stereo"},
      {"QUELL-ST", "ok 48000 2 1024 Marquell Stereo"},
      // An exact node name beats a description that only contains it; a description that
      // contains the text beats a node name that does.
      {"marquell-eight", "ok 48000 8 1024 Marquell Eight"},
      {"marquell-e", "ok 48000 2 1024 Desk marquell-eight Speakers"},
      {"marquell-des", "ok 48000 2 1024 Desk marquell-eight Speakers"},
      // PipeWire's JACK has no "system"; nothing here is called so.
      {"system", ""},
  };
  for (const Case& c : cases) {
    const Outcome o = runProgram(clockpipe(daemon, {"--device", c.device, "--channels", "1"}));
    if (c.ok.empty()) {
      EXPECT_EQ(o.status, 1) << c.device;
      EXPECT_EQ(o.err, "clockpipe: no output device matching \"" + std::string(c.device) + "\"\n");
      continue;
    }
    EXPECT_EQ(o.status, 0) << c.device << ": " << o.err;
    ASSERT_FALSE(o.lines().empty()) << c.device;
    EXPECT_EQ(o.lines().front(), c.ok) << c.device;
    EXPECT_EQ(o.lines().back(), "pos 0 0") << c.device;
  }
  expectNothingLeft(daemon);
}

// ---- Timecode end to end ------------------------------------------------------------------

// jack_rec (from jackd2) under pw-jack, recording every monitor port of a sink as 32-bit PCM,
// in which a 16-bit sample scaled to float comes back exactly. It records for a fixed time
// from its start and writes the file whole when that has passed. Its buffer between the
// process thread and the disk holds the whole recording, so that a disk thread the loaded
// machine holds up loses nothing.
class JackRec {
 public:
  JackRec(const PipeWireDaemon& daemon, const std::string& file, double seconds)
      : file_(file), child_([&] {
          const auto room = static_cast<long>(seconds * 48000) + 48000;
          std::vector<std::string> args = {
              "pw-jack", "jack_rec",          "-f", file, "-d", std::to_string(seconds), "-b", "32",
              "-B",      std::to_string(room)};
          for (const std::string& p : eightSink().positions) {
            args.push_back(std::string(eightSink().description) + ":monitor_" + p);
          }
          return tool(daemon, args);
        }()) {
    EXPECT_TRUE(eventually([&] {
      return pipewireTool(daemon, {"pw-link", "-l"}).find("jackrec:input8") != std::string::npos;
    })) << "jack_rec did not connect";
  }
  // Waits for the recording to end; its messages.
  Outcome finish() { return child_.collect(20000ms); }

 private:
  std::string file_;
  Child child_;
};

struct TimecodeCase {
  const char* name;
  const char* channels;  // --channels
  int columns;           // columns of the input
  int column;            // the column that holds the timecode
  unsigned ltcChannel;   // the sink's channel it must arrive on, from 1
};

void PrintTo(const TimecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class PipeWireTimecode : public testing::TestWithParam<TimecodeCase> {};

// How what was recorded differs from `sent` on the routed channel (1-based) and the others:
// empty when every sample is as sent, scaled by 1/32768, with silence around it on that
// channel and throughout on the others. `missedPeriod` says that the first difference is a
// whole period of silence from a period's start (1024 frames from the recorder's first):
// the graph played nothing of ours in one cycle and the rest came one period later.
std::string differences(const std::string& wav, const std::vector<float>& sent, unsigned routed,
                        bool& missedPeriod) {
  missedPeriod = false;
  WavReader reader;
  std::string error;
  if (!reader.open(wav, error)) return error;
  if (reader.channels != 8)
    return "the recording has " + std::to_string(reader.channels) + " channels";
  const auto frames = static_cast<std::size_t>(reader.frames);
  std::vector<std::vector<float>> channels(8, std::vector<float>(frames));
  for (std::uint32_t ch = 0; ch < 8; ++ch) {
    WavReader again;
    if (!again.open(wav, error) || again.readChannel(ch, channels[ch].data(), frames) != frames) {
      return "channel " + std::to_string(ch + 1) + " cannot be read";
    }
  }
  const auto firstSound = [](const std::vector<float>& v) {
    return std::size_t(std::find_if(v.begin(), v.end(), [](float x) { return x != 0.0f; }) -
                       v.begin());
  };
  std::string found;
  for (unsigned ch = 1; ch <= 8; ++ch) {
    if (ch != routed && firstSound(channels[ch - 1]) != frames) {
      found += "channel " + std::to_string(ch) + " is not silent; ";
    }
  }
  const std::vector<float>& got = channels[routed - 1];
  const std::size_t lead = firstSound(sent);
  const std::size_t heard = firstSound(got);
  if (heard == frames) return found + "nothing arrived on channel " + std::to_string(routed);
  if (heard < lead || heard - lead + sent.size() > frames) {
    return found + "the recording does not hold the whole input";
  }
  const std::size_t start = heard - lead;
  std::size_t differing = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const bool during = f >= start && f < start + sent.size();
    const float want = during ? sent[f - start] : 0.0f;
    if (got[f] == want) continue;
    if (differing == 0 && found.empty() && f % 1024 == 0 && f + 1024 <= frames) {
      missedPeriod =
          std::all_of(got.begin() + std::ptrdiff_t(f), got.begin() + std::ptrdiff_t(f + 1024),
                      [](float x) { return x == 0.0f; });
    }
    if (differing++ < 3) {
      found += "frame " + std::to_string(f) + " is " + std::to_string(got[f]) + ", not " +
               std::to_string(want) + "; ";
    }
  }
  if (differing > 0) found += std::to_string(differing) + " frames differ";
  return found;
}

TEST_P(PipeWireTimecode, EverySampleArrivesExactlyOnTheRoutedChannelAndTheOthersStaySilent) {
  const TimecodeCase& c = GetParam();
  const PipeWireDaemon& daemon = *shared;
  constexpr double kSeconds = 2;
  constexpr double kFps = 25;
  const std::string input = timecode(kFps, kSeconds, c.column, c.columns);
  const std::size_t frames = input.size() / (2 * std::size_t(c.columns));
  std::vector<float> sent;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t at = 2 * (f * std::size_t(c.columns) + std::size_t(c.column) - 1);
    const auto sample =
        static_cast<std::int16_t>(std::uint8_t(input[at]) | std::uint8_t(input[at + 1]) << 8);
    sent.push_back(static_cast<float>(sample) / 32768.0f);
  }

  // A cycle the loaded machine made late (an xrun) loses or repeats a period on its way to
  // the recorder, whoever was late; input that came late (an underrun before the last block)
  // is played as silence; a cycle in which the graph took nothing of the stream (its
  // buffers still in flight) plays a period of silence and shifts the rest. Such a run proves
  // nothing either way and is played again; any other difference is a fault, and so is one
  // that comes back in every attempt. The ring holds the whole input, so that once it is in
  // nothing waits for the reader.
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    marquell::test::XrunCounter xruns(daemon);
    TempDir dir;
    const std::string wav = dir / "rec.wav";
    JackRec rec(daemon, wav, kSeconds + 2.5);
    Spawn s = clockpipe(daemon, {"--device", eightSink().description, "--channels", c.channels,
                                 "--ring-ms", "4000"});
    s.feed = [&](int fd) { marquell::test::writeAll(fd, input.data(), input.size()); };
    const Outcome o = runProgram(s);
    ASSERT_EQ(o.status, 0) << o.out.substr(o.out.size() > 200 ? o.out.size() - 200 : 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::vector<std::string> out = o.lines();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.front(), "ok 48000 8 1024 Marquell Eight");
    const std::string played = "pos " + std::to_string(frames) + " ";
    ASSERT_EQ(out.back().rfind(played, 0), 0u) << out.back();
    // The last block, which the input did not fill, is the one underrun of a run on time.
    const long underruns = std::stol(out.back().substr(played.size()));
    const Outcome recorded = rec.finish();
    ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
    ASSERT_EQ(recorded.err.find("overrun"), std::string::npos) << recorded.err;
    expectNothingLeft(daemon);

    bool missedPeriod = false;
    const std::string faults = differences(wav, sent, c.ltcChannel, missedPeriod);
    if (!faults.empty()) {
      const std::uint64_t late = xruns.count();
      if (late == 0 && underruns <= 1 && !missedPeriod) FAIL() << "in a run on time: " << faults;
      std::printf("attempt %d: %llu xruns in the graph, %ld underruns, %s; played again (%s)\n",
                  attempt, static_cast<unsigned long long>(late), underruns,
                  missedPeriod ? "a period of silence" : "no period of silence", faults.c_str());
      continue;
    }
    // And libltc reads every frame of it, in order.
    Spawn decode;
    decode.program = LTC_DECODE_BIN;
    decode.args = {wav,
                   "--channel",
                   std::to_string(c.ltcChannel),
                   "--fps",
                   std::to_string(kFps),
                   "--expect-frames",
                   std::to_string(static_cast<long>(kSeconds * kFps))};
    const Outcome d = runProgram(decode);
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    return;
  }
  FAIL() << "every attempt was spoiled: the machine is too loaded to play in real time, or "
            "periods go missing on the way";
}

INSTANTIATE_TEST_SUITE_P(
    Routings, PipeWireTimecode,
    testing::Values(TimecodeCase{"OneColumnToChannel3", "3", 1, 1, 3},
                    TimecodeCase{"SecondOfTwoColumnsToChannel2", "5,2", 2, 2, 2},
                    // Two columns on channel 6: the later one is heard.
                    TimecodeCase{"LastOfThreeColumnsWinsChannel6", "6,1,6", 3, 3, 6}),
    [](const testing::TestParamInfo<TimecodeCase>& p) { return std::string(p.param.name); });

// ---- MIDI ---------------------------------------------------------------------------------

// jack_midi_dump (from jackd2) under pw-jack as the receiving client; its port is NAME:input.
class MidiDump {
 public:
  MidiDump(const PipeWireDaemon& daemon, const std::string& name)
      : child_(tool(daemon, {"pw-jack", "jack_midi_dump", name})) {
    EXPECT_TRUE(eventually([&] {
      return pipewireTool(daemon, {"pw-link", "-i"}).find(name + ":input\n") != std::string::npos;
    })) << "jack_midi_dump did not come up";
  }
  pid_t pid() const { return child_.pid(); }
  Child& child() { return child_; }
  // Every event it printed, as its bytes ("90 3c 7f"), in order.
  std::vector<std::string> stop() {
    ::kill(child_.pid(), SIGINT);
    return marquell::test::midiDumpEvents(child_.collect(5000ms).lines());
  }

 private:
  Child child_;
};

TEST(PipeWireMidi, EveryLineArrivesInOrderAndNothingIsLostAtTheEnd) {
  const PipeWireDaemon& daemon = *shared;
  MidiDump dump(daemon, "dump");
  std::string input;
  std::vector<std::string> expected;
  // Clock, notes, controllers and a whole SysEx message, each on a line of its own; the first
  // one written at once, the last ones just before the input ends.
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
  Spawn s = clockpipe(daemon, {"--midi", "dump"});
  s.feed = [&](int fd) { marquell::test::writeAll(fd, input.data(), input.size()); };
  const Outcome o = runProgram(s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "ok dump:input\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(dump.stop(), expected);
  expectNothingLeft(daemon);
}

TEST(PipeWireMidi, ADestinationThatDisappearsIsGone) {
  const PipeWireDaemon& daemon = *shared;
  auto dump = std::make_unique<MidiDump>(daemon, "gone");
  Child run(clockpipe(daemon, {"--midi", "gone"}));
  EXPECT_EQ(run.readLine(5000ms), "ok gone:input");
  run.write("f8\n");
  EXPECT_NE(dump->child().readLine(5000ms).find(": f8"), std::string::npos);
  ::kill(dump->pid(), SIGKILL);
  dump.reset();
  EXPECT_TRUE(eventually([&] {
    return pipewireTool(daemon, {"pw-link", "-i"}).find("gone:input") == std::string::npos;
  }));
  run.write("f8\n");
  const Outcome o = run.collect(5000ms);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "err gone:input is gone (unplugged?)\n");
  EXPECT_EQ(o.err, "");
  expectNothingLeft(daemon);
}

// ---- Endings ------------------------------------------------------------------------------

// Plays timecode that would last far longer than the test into `device` of `daemon`; once
// the "ok" line has come and half a second has played, `fault` is done to the graph. The run
// must then end by itself: its outcome, and the seconds from the fault to the exit.
std::pair<Outcome, double> runUntilEnded(const PipeWireDaemon& daemon, const std::string& device,
                                         const std::function<void()>& fault) {
  static const std::string input = timecode(25, 20, 1, 2);
  Child run(clockpipe(daemon, {"--device", device, "--channels", "1,2"}));
  const std::string ok = run.readLine(10000ms);
  EXPECT_EQ(ok.rfind("ok 48000 2 ", 0), 0u) << ok;
  run.write(input.substr(0, 48000 * 4));  // two seconds
  std::this_thread::sleep_for(500ms);
  const auto faulted = std::chrono::steady_clock::now();
  fault();
  std::thread feeding([&] { run.write(input.substr(48000 * 4)); });
  Outcome o = run.collect(15000ms);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - faulted).count();
  feeding.join();
  o.out = ok + "\n" + o.out;
  return {o, seconds};
}

TEST(PipeWireEndings, TheSinkRemovedMidRunIsWentAway) {
  const PipeWireDaemon& daemon = *shared;
  ExtraSink sink(daemon, "marquell-temporary", "Marquell Temporary");
  const auto [o, seconds] = runUntilEnded(daemon, "Marquell Temporary", [&] { sink.remove(); });
  EXPECT_EQ(o.status, 1);
  ASSERT_FALSE(o.lines().empty());
  EXPECT_EQ(o.lines().back(), "err Marquell Temporary went away");
  EXPECT_EQ(o.err, "");
  EXPECT_LT(seconds, 3.0);
  expectNothingLeft(daemon);
}

TEST(PipeWireEndings, TheDaemonKilledMidRunIsStoppedAskingForAudio) {
  PipeWireDaemon own;
  const auto [o, seconds] =
      runUntilEnded(own, stereoSink().description, [&] { ::kill(own.daemonPid(), SIGKILL); });
  EXPECT_EQ(o.status, 1);
  ASSERT_FALSE(o.lines().empty());
  EXPECT_EQ(o.lines().back(), "err Marquell Stereo stopped asking for audio");
  EXPECT_EQ(o.err, "") << "libpipewire's own messages must not show";
  // About a second of passes without a render call; generous for a loaded machine.
  EXPECT_GT(seconds, 0.8);
  EXPECT_LT(seconds, 5.0);
}

TEST(PipeWireEndings, TheDaemonFrozenMidRunIsStoppedAskingForAudioAndNothingWaitsForIt) {
  PipeWireDaemon own;
  const auto [o, seconds] =
      runUntilEnded(own, stereoSink().description, [&] { ::kill(own.daemonPid(), SIGSTOP); });
  ::kill(own.daemonPid(), SIGCONT);
  EXPECT_EQ(o.status, 1);
  ASSERT_FALSE(o.lines().empty());
  EXPECT_EQ(o.lines().back(), "err Marquell Stereo stopped asking for audio");
  EXPECT_EQ(o.err, "");
  EXPECT_GT(seconds, 0.8);
  EXPECT_LT(seconds, 5.0);
}

}  // namespace
