// The simulated MIDI system itself: what tests and benchmarks rely on when they read its log
// and tally, and how it answers calls that clockpipe never makes.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/sim/sim.h"
#include "sim_machine.h"
#include "temp_dir.h"

namespace clockpipe::test {

using namespace marquell::test;
namespace {

using namespace platform;

// Drives the simulated MIDI system through its own interface, and the built program where a
// description is meant to be refused. A test describes a machine in JSON, and open() turns it into
// a system with one client and one output port. The test then looks up a destination, sends it
// lists made by packetOf() and checks the returned status or the files the destination wrote. The
// struct carries the system along with the port, since the port number means something only to the
// system that issued it.
struct Opened {
  std::unique_ptr<MidiSystem> midi;
  MIDIPortRef port = 0;
};

// Failures are reported with EXPECT because ASSERT needs a function that returns void. The client
// and port names given here are the ones the log test looks for.
Opened open(const nlohmann::json& machine) {
  Opened o{sim::makeMidi(machine.dump())};
  MIDIClientRef client = 0;
  EXPECT_EQ(o.midi->clientCreate("Tester", &client), noErr);
  EXPECT_EQ(o.midi->outputPortCreate(client, "out", &o.port), noErr);
  return o;
}

// Builds a list of one packet with timestamp 0. The bytes have to fit the single packet a
// MIDIPacketList has room for, as sizeof list is the capacity passed on.
MIDIPacketList packetOf(std::initializer_list<std::uint8_t> bytes) {
  MIDIPacketList list{};
  const std::vector<std::uint8_t> data(bytes);
  midiPacketListAdd(&list, sizeof list, midiPacketListInit(&list), 0, data.size(), data.data());
  return list;
}

TEST(SimMidi, LogsAndTalliesEveryPacketOfTheSenderWithItsNames) {
  TempDir dir;
  // In this JSON notation a braced list of pairs that start with a string becomes an object; the
  // additional brace level makes "destinations" an array of one.
  Opened o = open({{"midi",
                    {{"destinations",
                      {{{"name", "A"},
                        {"log", (dir.path() / "a.log").string()},
                        {"tally", (dir.path() / "a.tally").string()}}}}}}});
  const MIDIEndpointRef a = o.midi->getDestination(0);
  MIDIPacketList list = packetOf({0x90, 0x3C, 0x7F});
  ASSERT_EQ(o.midi->send(o.port, a, &list), noErr);
  list = packetOf({0xF8});
  ASSERT_EQ(o.midi->send(o.port, a, &list), noErr);

  const std::string log = readFile(dir.path() / "a.log");
  // The search starts at a tab, so whatever stands before the client name in the line is left
  // open.
  EXPECT_NE(log.find("\tTester\tout\t90 3c 7f\n"), std::string::npos) << log;
  EXPECT_EQ(loggedPackets(dir.path() / "a.log"), (std::vector<std::string>{"90 3c 7f", "f8"}));
  const std::string tally = readFile(dir.path() / "a.tally");
  // Three 64-bit totals make 24 bytes; the size is asserted first so that the copy below can't
  // read past the string.
  ASSERT_EQ(tally.size(), 24u);
  std::uint64_t totals[3];
  std::memcpy(totals, tally.data(), sizeof totals);
  // Packets, then bytes (3 + 1 = 4), then the sum of the byte values: 144 + 60 + 127 + 248 = 579.
  EXPECT_EQ(totals[0], 2u);
  EXPECT_EQ(totals[1], 4u);
  EXPECT_EQ(totals[2], 0x90u + 0x3C + 0x7F + 0xF8);
}

TEST(SimMidi, RefusesWhatARealSystemWouldRefuse) {
  Opened o = open({{"midi", {{"destinations", {{{"name", "A"}}}}}}});
  const MIDIEndpointRef a = o.midi->getDestination(0);
  EXPECT_EQ(o.midi->getDestination(1), 0u);
  MIDIPacketList list = packetOf({0xF8});
  EXPECT_EQ(o.midi->send(o.port + 1, a, &list), -10831);  // a port never created
  EXPECT_EQ(o.midi->send(o.port, a + 1, &list), -10842);  // an unknown destination
  // The list is spoiled only after the two sends that need it intact. With 250 of the packet's 256
  // data bytes claimed, a second packet header no longer fits behind them.
  list.numPackets = 2;                                    // a second packet past the end
  list.packet[0].length = 250;
  EXPECT_EQ(o.midi->send(o.port, a, &list), -10838);
  MIDIPortRef port = 0;
  EXPECT_EQ(o.midi->outputPortCreate(12345, "x", &port), -10830);  // no such client
}

TEST(SimMidi, OfflineAfterSomePacketsDeliversNothingMore) {
  TempDir dir;
  Opened o = open(
      {{"midi",
        {{"destinations",
          {{{"name", "A"}, {"offline_after", 1}, {"log", (dir.path() / "a.log").string()}}}}}}});
  const MIDIEndpointRef a = o.midi->getDestination(0);
  // Starts at neither 0 nor 1, so the check below also shows that the call stored a value.
  std::int32_t offline = -1;
  ASSERT_EQ(o.midi->objectGetIntegerProperty(a, MIDIIntegerProperty::kMIDIPropertyOffline, offline),
            noErr);
  EXPECT_EQ(offline, 0);
  MIDIPacketList list = packetOf({0x01});
  EXPECT_EQ(o.midi->send(o.port, a, &list), noErr);
  ASSERT_EQ(o.midi->objectGetIntegerProperty(a, MIDIIntegerProperty::kMIDIPropertyOffline, offline),
            noErr);
  EXPECT_EQ(offline, 1);
  // A send to the offline destination still returns noErr, so only the log, with one "01" for two
  // sends, shows that the packet was dropped.
  EXPECT_EQ(o.midi->send(o.port, a, &list), noErr);
  EXPECT_EQ(loggedPackets(dir.path() / "a.log"), std::vector<std::string>{"01"});
}

// A mistake in a test machine stops the run instead of passing unseen.
TEST(SimMidi, AFaultyDescriptionEndsTheProgram) {
  TempDir dir;
  for (const char* machine :
       {R"({"midi": []})", R"({"midi": {"destination": []}})",
        R"({"midi": {"destinations": [{"nmae": "A"}]}})",
        R"({"midi": {"destinations": [{"name": 5}]}})",
        R"({"midi": {"destinations": [{"offline_after": -1}]}})",
        R"({"midi": {"destinations": [{"send_status": 0}]}})",
        R"({"midi": {"client_status": "no"}})",
        R"({"midi": {"destinations": [{"log": "/nonexistent/dir/x.log"}]}})"}) {
    const auto path = dir.write("machine.json", machine);
    // Runs as a separate process because a refused description ends the whole program. Only the
    // start of the message is compared, as the wording differs with the mistake.
    const Outcome run = runClockpipe({"--midi-list"}, path);
    EXPECT_EQ(run.status, 1) << machine;
    EXPECT_EQ(run.out, "") << machine;
    EXPECT_EQ(run.err.rfind("clockpipe: sim: ", 0), 0u) << machine << " gave " << run.err;
  }
}

}  // namespace
}  // namespace clockpipe::test
