// The jack backend's MIDI half in-process, where a test can send faster than any line reader:
// what a period cannot take waits for the next, never a silent loss, and a send fails only
// when the server has stopped taking packets.
//
// The backend keeps one connection to the server for the process, so this program holds one
// test: each runs in a process of its own under ctest.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "jack_server.h"
#include "platform/jack/jack.h"
#include "recorder.h"

// The backend keeps its connection to the server for the life of the process, as the program
// does; when the test's server stops first, libjack's thread for that connection ends and is
// never joined. ThreadSanitizer would report that at exit; it is the design, not a leak.
extern "C" __attribute__((used)) const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}

// The sink and our client run in this one process here, and JACK hands a port's buffer from
// the period of one to the period of the next through the server's semaphores, in shared
// memory, which ThreadSanitizer does not see.
extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  return "race:jacktest::MidiSink::process\n";
}

namespace {

using namespace clockpipe::platform;
using jacktest::JackServer;
using jacktest::MidiSink;

TEST(JackMidiBackend, WhatAPeriodCannotTakeWaitsForTheNextAndOnlyAFrozenServerFailsTheSend) {
  JackServer server(JackServer::Mode::Synchronous);
  ASSERT_EQ(::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1), 0);
  MidiSink sink(server, "sink");

  const std::unique_ptr<MidiSystem> midi = jack::makeMidi();
  ASSERT_EQ(midi->getNumberOfDestinations(), 1u);
  const MIDIEndpointRef destination = midi->getDestination(0);
  std::optional<std::string> name;
  ASSERT_EQ(midi->objectGetStringProperty(destination, MIDIStringProperty::kMIDIPropertyDisplayName,
                                          name),
            noErr);
  EXPECT_EQ(name, "sink:in");
  MIDIClientRef client = 0;
  MIDIPortRef port = 0;
  ASSERT_EQ(midi->clientCreate("MARQUELL", &client), noErr);
  ASSERT_EQ(midi->outputPortCreate(client, "timecode", &port), noErr);
  EXPECT_FALSE(portsOf(server, "^MARQUELL:timecode$").empty());

  // 256-byte packets with no pause: a period's buffer holds about 120 of them and the queue
  // 1024, while the first go out only a period after they came. Every one is taken, and every
  // one arrives.
  MIDIPacketList list{};
  std::uint8_t bytes[256];
  std::memset(bytes, 0x01, sizeof bytes);
  bytes[0] = 0xF0;
  bytes[255] = 0xF7;
  midiPacketListAdd(&list, sizeof list, midiPacketListInit(&list), 0, sizeof bytes, bytes);
  constexpr int kPackets = 3000;
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(midi->send(port, destination, &list), noErr) << i;
  EXPECT_EQ(midi->finishSending(), noErr);
  const std::vector<std::vector<unsigned char>> heard = sink.events();
  ASSERT_EQ(heard.size(), std::size_t{kPackets});
  EXPECT_EQ(heard.back(), std::vector<unsigned char>(bytes, bytes + sizeof bytes));

  // A server that takes no more periods fills the queue; the send after that waits three
  // seconds for room and then fails.
  server.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  int taken = 0;
  OSStatus status = noErr;
  while (taken < 100000 && (status = midi->send(port, destination, &list)) == noErr) ++taken;
  const auto waited = std::chrono::steady_clock::now() - frozen;
  server.thaw();
  EXPECT_EQ(status, kMIDIMessageSendErr);
  EXPECT_LE(taken, 2 * 1024) << "the queue holds 1024 packets, a period caught by the freeze "
                                "a hundred more";
  EXPECT_GE(waited, std::chrono::milliseconds(2500));

  midi->leave();
  EXPECT_TRUE(portsOf(server, "^MARQUELL:").empty()) << "the client left the server";
}

}  // namespace
