// The built clockpipe on a JACK server of the test's own, and what the test programs that run
// it share: the program started against the server, LTC input, polling, the check that
// nothing of the program is left in the server, and jack_midi_dump as a receiving client.
#pragma once

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "midi_dump.h"
#include "process.h"
#include "sim_machine.h"

namespace jacktest {

using namespace std::chrono_literals;

inline marquell::test::Spawn clockpipe(const JackServer& server, std::vector<std::string> args) {
  marquell::test::Spawn s;
  s.program = marquell::test::clockpipeProgram();
  s.args = std::move(args);
  s.env = server.env();
  s.env.emplace_back("CLOCKPIPE_SIM", "");
  // No PipeWire daemon of the user's answers, which would come before JACK when nothing is
  // asked for.
  s.env.emplace_back("PIPEWIRE_RUNTIME_DIR", "/nonexistent/marquell");
  s.timeoutSeconds = 60;
  return s;
}

// LTC from tools/ltc: `seconds` of timecode on `column` of `columns`, as clockpipe's input.
inline std::string timecode(double fps, double seconds, int column, int columns) {
  marquell::test::Spawn s;
  s.program = LTC_GEN_BIN;
  s.args = {"--rate",    "48000",
            "--fps",     std::to_string(fps),
            "--seconds", std::to_string(seconds),
            "--column",  std::to_string(column),
            "--columns", std::to_string(columns)};
  const marquell::test::Outcome gen = marquell::test::runProgram(s);
  EXPECT_EQ(gen.status, 0) << gen.err;
  return gen.out;
}

// Polls `done` until it holds or `limit` passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// After any ending, the server keeps nothing of the program: no client, no port.
inline void expectNothingLeft(const JackServer& server) {
  EXPECT_TRUE(eventually([&] {
    return !hasClient(server, "clockpipe") && !hasClient(server, "MARQUELL") &&
           portsOf(server, "^clockpipe:").empty() && portsOf(server, "^MARQUELL:").empty();
  })) << "a client of clockpipe is still in the server";
}

inline std::uint32_t playbackLatency(const JackServer& server, const std::string& port) {
  jack_client_t* c = server.open("latency");
  jack_latency_range_t range{0, 0};
  jack_port_get_latency_range(jack_port_by_name(c, port.c_str()), JackPlaybackLatency, &range);
  jack_client_close(c);
  return range.max;
}

// jack_midi_dump (from jackd2) as the receiving client, named `name`; its port is NAME:input.
struct MidiDump {
  marquell::test::Child child;
  MidiDump(const JackServer& server, const std::string& name)
      : child([&] {
          marquell::test::Spawn s;
          s.program = "/usr/bin/jack_midi_dump";
          s.args = {name};
          s.env = server.env();
          return s;
        }()) {
    EXPECT_TRUE(eventually([&] { return !portsOf(server, "^" + name + ":input$").empty(); }))
        << "jack_midi_dump did not come up";
  }
  // Every event it printed, as its bytes ("90 3c 7f"), in order.
  std::vector<std::string> stop() {
    ::kill(child.pid(), SIGINT);
    return marquell::test::midiDumpEvents(child.collect(5000ms).lines());
  }
};

}  // namespace jacktest
