// Clients for which the server has no uuid. PipeWire's JACK presents its default sink as the
// client "system" (jack.default-as-system) and answers no uuid for that name; such a client is
// still a device, or the owner of a destination, like any other.
//
// This program stands in for such a server by answering no uuid for two of the clients of a
// real jackd; everything else goes to libjack. The backend keeps one connection to the server
// for the process, so this program holds one test: each runs in a process of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/queries.h"
#include "jack_server.h"
#include "platform/jack/jack.h"
#include "platform/registry.h"
#include "recorder.h"

// See jack_midi_backend_test.cpp: the connection outlives the test's server by design.
extern "C" __attribute__((used)) const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}

extern "C" char* jack_get_uuid_for_client_name(jack_client_t* client, const char* name) {
  if (std::strcmp(name, "system") == 0 || std::strcmp(name, "player") == 0) return nullptr;
  using Lookup = char* (*)(jack_client_t*, const char*);
  static const auto real =
      reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "jack_get_uuid_for_client_name"));
  return real(client, name);
}

namespace {

using namespace clockpipe;
using jacktest::JackServer;
using jacktest::Recorder;

std::vector<std::string> names(const std::vector<AudioObjectID>& ids) {
  std::vector<std::string> all;
  for (const AudioObjectID id : ids)
    all.push_back(stringProp(id, platform::kAudioObjectPropertyName));
  return all;
}

TEST(JackWithoutUuids, ClientsWithoutOneAreDevicesAndDestinationsLikeAnyOther) {
  JackServer server;
  ASSERT_EQ(::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1), 0);
  Recorder rec(server, "rec", 2);
  jack_client_t* player = server.open("player");
  ASSERT_NE(player, nullptr);
  jack_port_register(player, "midi in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  ASSERT_EQ(jack_activate(player), 0);

  const platform::ScopedBackend machine(platform::jack::makeAudio(), platform::jack::makeMidi());
  const std::vector<AudioObjectID> ids = deviceIDs();
  EXPECT_EQ(names(ids), (std::vector<std::string>{"system", "rec"}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(outputChannels(ids[0]), 8);
  EXPECT_EQ(nominalRate(ids[0]), 48000.0);
  EXPECT_TRUE(deviceAlive(ids[0]));
  AudioObjectID fallback = platform::kAudioObjectUnknown;
  EXPECT_TRUE(prop(platform::kAudioObjectSystemObject,
                   platform::kAudioHardwarePropertyDefaultOutputDevice,
                   platform::kAudioObjectPropertyScopeGlobal, fallback));
  EXPECT_EQ(fallback, ids[0]);
  // The id stays that client's for the process.
  EXPECT_EQ(deviceIDs(), ids);

  platform::MidiSystem& midi = platform::midi();
  ASSERT_EQ(midi.getNumberOfDestinations(), 1u);
  const MIDIEndpointRef destination = midi.getDestination(0);
  EXPECT_EQ(midiName(destination), "player:midi in");
  std::int32_t offline = -1;
  EXPECT_EQ(midi.objectGetIntegerProperty(
                destination, platform::MIDIIntegerProperty::kMIDIPropertyOffline, offline),
            platform::noErr);
  EXPECT_EQ(offline, 0);

  // Gone is gone, with or without a uuid.
  jack_client_close(player);
  EXPECT_EQ(midi.objectGetIntegerProperty(
                destination, platform::MIDIIntegerProperty::kMIDIPropertyOffline, offline),
            platform::noErr);
  EXPECT_EQ(offline, 1);
}

}  // namespace
