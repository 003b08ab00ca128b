// The coreaudio backend over the stand-in frameworks: every platform call goes to the
// framework call of the same name with its arguments as given, statuses come back untouched,
// a failed call leaves the caller's value alone, and every text reference the frameworks hand
// over or are handed is released exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "fake_frameworks.h"
#include "platform/coreaudio/coreaudio.h"

// Inside the platform's namespace, so that its records and constants are found before the
// frameworks' names of the same spelling.
namespace clockpipe::platform {
namespace {

using fake::frameworks;

class CoreAudioBinding : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override {
    // Both checks have to come before the reset below: it deletes the leftover texts and sets
    // deadUses back to zero, so in the other order neither check could fail.
    EXPECT_EQ(frameworks.live.size(), 0u) << "text references left unreleased";
    EXPECT_EQ(frameworks.deadUses, 0) << "a text reference released twice or used after release";
    fake::reset();
  }

  // These are built with the fixture object, before SetUp runs. Framework calls made while
  // building them are therefore wiped from the record, and call lists and counters start from the
  // test's own first call.
  std::unique_ptr<AudioSystem> audio_ = coreaudio::makeAudio();
  std::unique_ptr<MidiSystem> midi_ = coreaudio::makeMidi();
};

TEST_F(CoreAudioBinding, RegistersUnderItsName) {
  const Backend b = coreaudio::backend();
  EXPECT_EQ(b.name, "coreaudio");
  EXPECT_NE(b.makeAudio(), nullptr);
  EXPECT_NE(b.makeMidi(), nullptr);
}

// A text read as the frameworks may answer it, for devices (AudioObjectGetPropertyData of a
// CFString) and MIDI endpoints (MIDIObjectGetStringProperty) alike.
struct TextCase {
  const char* what;
  OSStatus status;
  bool giveText;
  std::string text;
  // Three outcomes are told apart: a text (possibly empty) when one was handed out, nullopt when
  // the call succeeded with a null reference, and kUntouched when the call failed.
  std::optional<std::string> expected;  // the caller's value afterwards
};

// GoogleTest finds this by its name and prints the case's label in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.what;
}

class TextReads : public CoreAudioBinding, public ::testing::WithParamInterface<TextCase> {};

// Holds a value and matches no text in the table, so a failed read that clears the caller's
// optional shows just as one that overwrites it does.
const std::optional<std::string> kUntouched = std::string("left as it was");

// The non-ASCII text mixes sequences of two, three and four bytes, so its byte count, its UTF-16
// length and its character count all differ and a buffer sized by the wrong one shows. In the
// failed case giveText stays true, so that the status alone keeps the text back.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextReads,
    ::testing::Values(
        TextCase{"ascii", noErr, true, "Built-in Output", std::string("Built-in Output")},
        TextCase{"non_ascii", noErr, true, "B\xC3\xBChne \xE2\x80\x94 \xF0\x9F\x8E\xA7",
                 std::string("B\xC3\xBChne \xE2\x80\x94 \xF0\x9F\x8E\xA7")},
        TextCase{"tab_kept", noErr, true, "a\tb", std::string("a\tb")},
        TextCase{"empty", noErr, true, "", std::string("")},
        TextCase{"null_reference", noErr, false, "", std::nullopt},
        TextCase{"failed_read", kAudioHardwareBadObjectError, true, "never handed out",
                 kUntouched}),
    [](const auto& tc) { return std::string(tc.param.what); });

TEST_P(TextReads, DeviceTextArrivesAsUtf8AndIsReleased) {
  const TextCase& c = GetParam();
  frameworks.status = c.status;
  frameworks.giveText = c.giveText;
  frameworks.text = c.text;
  // Starting from kUntouched rather than from an empty optional lets the null-reference case prove
  // that the backend really resets the value.
  std::optional<std::string> out = kUntouched;
  const AudioObjectPropertyAddress address{kAudioObjectPropertyName,
                                           kAudioObjectPropertyScopeGlobal, 0};

  EXPECT_EQ(audio_->getPropertyText(73, address, out), c.status);
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(frameworks.object, 73u);
  EXPECT_EQ(frameworks.address.mSelector, kAudioObjectPropertyName);
  EXPECT_EQ(frameworks.address.mScope, kAudioObjectPropertyScopeGlobal);
  EXPECT_EQ(frameworks.address.mElement, 0u);
  EXPECT_EQ(frameworks.sizeIn, 8u) << "a text property is read as one 8-byte reference";
  // Compared with each other, not with a fixed number: one text is made and released in the
  // successful cases that give one, none in the null and failed cases.
  EXPECT_EQ(frameworks.released, frameworks.created);
}

TEST_P(TextReads, MidiNameArrivesAsUtf8AndIsReleased) {
  const TextCase& c = GetParam();
  // The table is shared with the device test, whose failing case carries an audio error. Here it
  // is swapped for a MIDI one, which is why the call below is checked against frameworks.status
  // and not c.status.
  frameworks.status = c.status == noErr ? noErr : kMIDIObjectNotFound;
  frameworks.giveText = c.giveText;
  frameworks.text = c.text;
  std::optional<std::string> out = kUntouched;

  EXPECT_EQ(midi_->objectGetStringProperty(1001, MIDIStringProperty::kMIDIPropertyDisplayName, out),
            frameworks.status);
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(frameworks.object, 1001u);
  // A comparison of addresses: the backend must turn its enumerator into the framework's own key
  // object, and an equal text in another object would not pass.
  EXPECT_EQ(frameworks.key, kMIDIPropertyDisplayName);
  EXPECT_EQ(frameworks.released, frameworks.created);
}

TEST_F(CoreAudioBinding, PropertyReadsPassStraightThrough) {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices,
                                           kAudioObjectPropertyScopeGlobal, 0};
  // Room for three 4-byte ids, matching the twelve bytes scripted further down.
  frameworks.dataSize = 12;
  std::uint32_t size = 0;
  EXPECT_EQ(audio_->getPropertyDataSize(kAudioObjectSystemObject, address, size), noErr);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(frameworks.object, kAudioObjectSystemObject);
  EXPECT_EQ(frameworks.address.mSelector, kAudioHardwarePropertyDevices);
  // The record starts with a non-zero size and a non-null pointer here, so zero and null can only
  // come from the call itself.
  EXPECT_EQ(frameworks.qualifierSize, 0u);
  EXPECT_EQ(frameworks.qualifier, nullptr);

  // The framework cuts a variable-size property to the caller's size and says how much it
  // wrote: both reach the caller.
  frameworks.bytes = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  std::uint32_t ids[2] = {0, 0};
  size = sizeof ids;
  EXPECT_EQ(audio_->getPropertyData(kAudioObjectSystemObject, address, size, ids), noErr);
  EXPECT_EQ(frameworks.sizeIn, 8u);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 2u);
  EXPECT_EQ(frameworks.qualifierSize, 0u);
  EXPECT_EQ(frameworks.qualifier, nullptr);

  frameworks.status = kAudioHardwareUnknownPropertyError;
  // The scripted size is still 12, so a value written in spite of the error would replace the 7.
  size = 7;
  EXPECT_EQ(audio_->getPropertyDataSize(5, address, size), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(size, 7u) << "a failed size query leaves the caller's value";
}

TEST_F(CoreAudioBinding, OutputUnitStepsReachTheUnitTheyWereGiven) {
  int component = 0;
  int instance = 0;
  frameworks.component = reinterpret_cast<::AudioComponent>(&component);
  frameworks.instance = reinterpret_cast<::AudioComponentInstance>(&instance);

  const AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                       kAudioUnitManufacturer_Apple, 0, 0};
  const AudioComponent found = audio_->componentFindNext(nullptr, desc);
  EXPECT_EQ(static_cast<void*>(found), static_cast<void*>(&component));
  // Must be checked before the instance is made: AudioComponentInstanceNew records its component
  // in the same field, where the later check expects it.
  EXPECT_EQ(frameworks.after, nullptr);
  EXPECT_EQ(frameworks.description.componentType, kAudioUnitType_Output);
  EXPECT_EQ(frameworks.description.componentSubType, kAudioUnitSubType_HALOutput);
  EXPECT_EQ(frameworks.description.componentManufacturer, kAudioUnitManufacturer_Apple);

  AudioUnit unit = nullptr;
  EXPECT_EQ(audio_->componentInstanceNew(found, &unit), noErr);
  EXPECT_EQ(static_cast<void*>(unit), static_cast<void*>(&instance));
  EXPECT_EQ(static_cast<void*>(frameworks.after), static_cast<void*>(&component));

  // The stream format crosses as the framework's own record, byte for byte.
  const AudioStreamBasicDescription asbd{48000.0,
                                         kAudioFormatLinearPCM,
                                         kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                         8,
                                         1,
                                         8,
                                         2,
                                         32,
                                         0};
  // Stereo 32-bit float, interleaved: 2 channels of 4 bytes make 8 bytes a frame, with one frame
  // to a packet. The record is one 8-byte double and eight 4-byte fields, hence the 40 bytes
  // expected below.
  EXPECT_EQ(audio_->unitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                    &asbd, sizeof asbd),
            noErr);
  EXPECT_EQ(static_cast<void*>(frameworks.unit), static_cast<void*>(&instance));
  EXPECT_EQ(frameworks.unitProperty, kAudioUnitProperty_StreamFormat);
  EXPECT_EQ(frameworks.unitScope, kAudioUnitScope_Input);
  EXPECT_EQ(frameworks.unitElement, 0u);
  // The same address, not just equal contents: the backend passes the caller's record on without
  // making a copy.
  EXPECT_EQ(frameworks.unitData, &asbd);
  EXPECT_EQ(frameworks.unitDataSize, 40u);

  // Cleared before each step because all unit calls record into this one field; otherwise the
  // handle left by the previous step would satisfy the check.
  frameworks.unit = nullptr;
  EXPECT_EQ(audio_->unitInitialize(unit), noErr);
  EXPECT_EQ(static_cast<void*>(frameworks.unit), static_cast<void*>(&instance));
  frameworks.unit = nullptr;
  EXPECT_EQ(audio_->outputUnitStart(unit), noErr);
  EXPECT_EQ(static_cast<void*>(frameworks.unit), static_cast<void*>(&instance));
  frameworks.unit = nullptr;
  EXPECT_EQ(audio_->outputUnitStop(unit), noErr);
  EXPECT_EQ(static_cast<void*>(frameworks.unit), static_cast<void*>(&instance));

  // The whole list is compared, so an extra or repeated framework call fails the test as surely as
  // a missing one or a wrong order.
  const std::vector<std::string> order{"AudioComponentFindNext", "AudioComponentInstanceNew",
                                       "AudioUnitSetProperty",   "AudioUnitInitialize",
                                       "AudioOutputUnitStart",   "AudioOutputUnitStop"};
  EXPECT_EQ(frameworks.calls, order);
}

TEST_F(CoreAudioBinding, FailedUnitStepsPassTheirStatusAndLeaveTheUnit) {
  // One scripted status answers all the calls below, so each step fails on its own account and
  // none depends on an earlier one having worked.
  frameworks.status = kAudioUnitErr_FormatNotSupported;
  AudioUnit unit = nullptr;
  EXPECT_EQ(audio_->componentInstanceNew(nullptr, &unit), kAudioUnitErr_FormatNotSupported);
  EXPECT_EQ(unit, nullptr);
  EXPECT_EQ(audio_->unitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                    kAudioUnitScope_Global, 0, nullptr, 4),
            kAudioUnitErr_FormatNotSupported);
  EXPECT_EQ(audio_->unitInitialize(unit), kAudioUnitErr_FormatNotSupported);
  EXPECT_EQ(audio_->outputUnitStart(unit), kAudioUnitErr_FormatNotSupported);
}

// MIDIClientCreate and MIDIOutputPortCreate: the name is made as a text reference for the
// call and released right after it; the status comes back as it is.
struct NameCase {
  const char* what;
  OSStatus status;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.what;
}

class MidiNames : public CoreAudioBinding, public ::testing::WithParamInterface<NameCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, MidiNames,
                         ::testing::Values(NameCase{"made", noErr},
                                           NameCase{"server_down", kMIDIServerStartErr}),
                         [](const auto& tc) { return std::string(tc.param.what); });

TEST_P(MidiNames, ClientAndPortNamesAreMadeForTheCallAndReleased) {
  frameworks.status = GetParam().status;
  // Both calls hand out this number. The client starts at 7 and the port at 9, so a handle written
  // on success and one left alone on failure cannot be confused.
  frameworks.made = 42;
  MIDIClientRef client = 7;
  EXPECT_EQ(midi_->clientCreate("MARQUELL", &client), GetParam().status);
  EXPECT_EQ(frameworks.name, "MARQUELL");
  // Noted inside the framework call, so it catches a name released too early, which the counts
  // after the call could not show.
  EXPECT_TRUE(frameworks.nameLiveDuringCall);
  EXPECT_EQ(frameworks.notify, nullptr);
  EXPECT_EQ(frameworks.notifyRefCon, nullptr);
  EXPECT_EQ(client, GetParam().status == noErr ? 42u : 7u);
  // Checked between the two calls, so the first name must already be gone here and not merely by
  // the end of the test.
  EXPECT_EQ(frameworks.live.size(), 0u);

  MIDIPortRef port = 9;
  EXPECT_EQ(midi_->outputPortCreate(31, "timecode", &port), GetParam().status);
  EXPECT_EQ(frameworks.client, 31u);
  EXPECT_EQ(frameworks.name, "timecode");
  EXPECT_TRUE(frameworks.nameLiveDuringCall);
  EXPECT_EQ(port, GetParam().status == noErr ? 42u : 9u);
  // The counters run on from the client call: one name for each call. They are the same in the
  // failing case, since the name has to exist before the framework can refuse.
  EXPECT_EQ(frameworks.created, 2);
  EXPECT_EQ(frameworks.released, 2);
}

TEST_F(CoreAudioBinding, OfflineReadUsesItsKeyAndLeavesTheValueOnFailure) {
  frameworks.integer = 1;
  // Neither zero nor the scripted 1, so a write shows whichever of the two it stores. The failing
  // half below relies on the same start value.
  std::int32_t offline = -5;
  EXPECT_EQ(
      midi_->objectGetIntegerProperty(1002, MIDIIntegerProperty::kMIDIPropertyOffline, offline),
      noErr);
  EXPECT_EQ(offline, 1);
  EXPECT_EQ(frameworks.object, 1002u);
  EXPECT_EQ(frameworks.key, kMIDIPropertyOffline);

  frameworks.status = kMIDIObjectNotFound;
  offline = -5;
  EXPECT_EQ(
      midi_->objectGetIntegerProperty(1002, MIDIIntegerProperty::kMIDIPropertyOffline, offline),
      kMIDIObjectNotFound);
  EXPECT_EQ(offline, -5);
}

TEST_F(CoreAudioBinding, DestinationsAreCountedAndFetchedByIndex) {
  frameworks.destinations = 3;
  EXPECT_EQ(midi_->getNumberOfDestinations(), 3u);
  EXPECT_EQ(midi_->getDestination(2), 1002u);
  EXPECT_EQ(frameworks.index, 2u);
  // A count beyond what the interface can carry is held at its largest value, not wrapped.
  frameworks.destinations = ItemCount{1} << 33;
  // The low 32 bits of 2^33 are all zero, so plain truncation would report no destinations at all.
  EXPECT_EQ(midi_->getNumberOfDestinations(), UINT32_MAX);
}

TEST_F(CoreAudioBinding, RunLoopPassIsDefaultModeZeroSecondsOneSource) {
  midi_->runLoopRunOnce();
  EXPECT_EQ(frameworks.mode, kCFRunLoopDefaultMode);
  // The record starts at -1 for the seconds and for the flag after it, so the zero here was really
  // passed.
  EXPECT_EQ(frameworks.seconds, 0.0);
  EXPECT_EQ(frameworks.returnAfterSource, 1);
}

TEST_F(CoreAudioBinding, SendHandsOverThePacketListItself) {
  MIDIPacketList list{};
  MIDIPacket* packet = midiPacketListInit(&list);
  const std::uint8_t bytes[] = {0xF0, 0x7F, 0xF7};
  midiPacketListAdd(&list, sizeof list, packet, 0, sizeof bytes, bytes);
  frameworks.status = kMIDIMessageSendErr;

  EXPECT_EQ(midi_->send(5, 1001, &list), kMIDIMessageSendErr);
  EXPECT_EQ(frameworks.port, 5u);
  EXPECT_EQ(frameworks.destination, 1001u);
  EXPECT_EQ(static_cast<const void*>(frameworks.packets), static_cast<const void*>(&list));
  // Read through the framework's own packet types, while the list was filled through the
  // platform's: the two layouts must agree on where the count, length and data lie.
  EXPECT_EQ(frameworks.packets->numPackets, 1u);
  EXPECT_EQ(frameworks.packets->packet[0].length, 3u);
  EXPECT_EQ(std::memcmp(frameworks.packets->packet[0].data, bytes, 3), 0);
}

}  // namespace
}  // namespace clockpipe::platform
