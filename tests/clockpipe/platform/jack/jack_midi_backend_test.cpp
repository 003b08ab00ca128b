// The jack backend's MIDI half in-process, where a test can send faster than any line reader:
// what the process thread cannot take is a failed send, never a silent loss.
//
// The backend keeps one connection to the server for the process, so this program holds one
// test: each runs in a process of its own under ctest.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <stdlib.h>

#include <cstring>
#include <memory>

#include "jack_server.h"
#include "platform/jack/jack.h"

// The backend keeps its connection to the server for the life of the process, as the program
// does; when the test's server stops first, libjack's thread for that connection ends and is
// never joined. ThreadSanitizer would report that at exit; it is the design, not a leak.
extern "C" __attribute__((used)) const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}

namespace {

using namespace clockpipe::platform;
using jacktest::JackServer;

TEST(JackMidiBackend, WhatAPeriodCannotTakeFailsTheSend) {
  JackServer server;
  ASSERT_EQ(::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1), 0);
  jack_client_t* sink = server.open("sink");
  ASSERT_NE(sink, nullptr);
  jack_port_register(sink, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  ASSERT_EQ(jack_activate(sink), 0);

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
  // 1024, while the first go out only a period after they came.
  MIDIPacketList list{};
  std::uint8_t bytes[256];
  std::memset(bytes, 0x01, sizeof bytes);
  bytes[0] = 0xF0;
  bytes[255] = 0xF7;
  midiPacketListAdd(&list, sizeof list, midiPacketListInit(&list), 0, sizeof bytes, bytes);
  int taken = 0;
  OSStatus status = noErr;
  while (taken < 100000 && (status = midi->send(port, destination, &list)) == noErr) ++taken;
  EXPECT_EQ(status, kMIDIMessageSendErr);
  EXPECT_GT(taken, 100) << "the first packets fit";

  // Nothing of this is delivered whole, and the end says so.
  EXPECT_NE(midi->finishSending(), noErr);
  EXPECT_TRUE(portsOf(server, "^MARQUELL:").empty()) << "the client left the server at the end";
  jack_client_close(sink);
}

}  // namespace
