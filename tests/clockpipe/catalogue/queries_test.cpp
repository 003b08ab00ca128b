// The device queries against the machine in fixtures/queries_machine.json, where each device
// stands for one case: a good device, an input-only one, one without output streams, one whose
// reads fail, one with a null name, one with a raw-byte name.
#include "catalogue/queries.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/sim/sim.h"

namespace clockpipe {
namespace {

using namespace platform;

std::string fixture() {
  std::ifstream in(FIXTURES "/queries_machine.json");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every case asks the machine of the fixture, installed in this process.
class DeviceQueries : public testing::Test {
 protected:
  ScopedBackend machine{sim::makeAudio(fixture()), sim::makeMidi(fixture())};
};

TEST_F(DeviceQueries, ListsDevicesInSystemOrder) {
  EXPECT_EQ(deviceIDs(), (std::vector<AudioObjectID>{10, 20, 30, 40, 50, 60}));
}

TEST_F(DeviceQueries, OutputChannelsSumAllOutputStreamsAndFallBackToZero) {
  EXPECT_EQ(outputChannels(10), 10);  // streams of 2 and 8
  EXPECT_EQ(outputChannels(20), 0);   // input only
  EXPECT_EQ(outputChannels(30), 0);   // no streams at all
  EXPECT_EQ(outputChannels(40), 0);   // size query fails
  EXPECT_EQ(outputChannels(50), 0);   // data read fails
  EXPECT_EQ(outputChannels(60), 1);
  EXPECT_EQ(outputChannels(999), 0);  // no such object
}

TEST_F(DeviceQueries, NamesAreReturnedUnchangedOrEmpty) {
  EXPECT_EQ(stringProp(10, kAudioObjectPropertyName), "Studio\tOut");
  EXPECT_EQ(stringProp(40, kAudioObjectPropertyName), "");  // read fails
  EXPECT_EQ(stringProp(50, kAudioObjectPropertyName), "");  // null reference
  EXPECT_EQ(stringProp(60, kAudioObjectPropertyName), std::string("\xff\x00\xe2", 3));
  EXPECT_EQ(stringProp(999, kAudioObjectPropertyName), "");
}

TEST_F(DeviceQueries, NominalRateOrZero) {
  EXPECT_EQ(nominalRate(10), 44100.0);
  EXPECT_EQ(nominalRate(20), 48000.0);
  EXPECT_EQ(nominalRate(40), 0.0);
  EXPECT_EQ(nominalRate(999), 0.0);
}

TEST_F(DeviceQueries, TransportWords) {
  const std::pair<AudioObjectID, const char*> cases[] = {
      {10, "usb"},       {20, "builtin"}, {30, "bluetooth"}, {50, "bluetooth"},
      {60, "aggregate"}, {40, "other"},   {999, "other"}};
  for (const auto& [id, word] : cases) EXPECT_EQ(transportKind(id), word) << id;
}

TEST_F(DeviceQueries, LatencyAddsFourComponentsFirstStreamOnly) {
  EXPECT_EQ(latencyFrames(10), 10 + 20 + 512 + 7);  // the second stream's 1000 is not added
  EXPECT_EQ(latencyFrames(30), 542);                // no output streams: fourth component 0
  EXPECT_EQ(latencyFrames(40), 4 + 64);             // latency and stream list unreadable
  EXPECT_EQ(latencyFrames(60), 0 + 512 + 9);        // safety offset unreadable
  EXPECT_EQ(latencyFrames(999), 0);
}

TEST_F(DeviceQueries, PropKeepsTheFallbackWhenTheReadFails) {
  AudioObjectID def = 0;
  EXPECT_TRUE(prop(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                   kAudioObjectPropertyScopeGlobal, def));
  EXPECT_EQ(def, 50u);
  double rate = -1.0;
  EXPECT_FALSE(
      prop(40, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, rate));
  EXPECT_EQ(rate, -1.0);
}

}  // namespace
}  // namespace clockpipe
