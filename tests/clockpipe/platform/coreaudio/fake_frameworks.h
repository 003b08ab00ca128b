// A stand-in for the four macOS frameworks, for the coreaudio backend's tests on Linux: the
// C calls the backend makes, answering as scripted here and recording what they were given.
// Texts are real objects that count their creation and release, so a leak or a double
// release shows.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/coreaudio/frameworks.h"

namespace fake {

struct Frameworks {
  // ---- Scripted answers ----
  OSStatus status = 0;              // of every call that answers with a status
  std::vector<std::uint8_t> bytes;  // a property read's value (cut to the caller's size)
  std::uint32_t dataSize = 0;       // AudioObjectGetPropertyDataSize's answer
  bool giveText = false;            // text reads hand out a new reference to `text`...
  std::string text;                 // ...or the null reference when giveText is false
  SInt32 integer = 0;               // MIDIObjectGetIntegerProperty's value
  ItemCount destinations = 0;       // MIDIGetNumberOfDestinations
  AudioComponent component = nullptr;
  AudioComponentInstance instance = nullptr;
  MIDIObjectRef made = 0;  // the client or port made

  // ---- What the calls saw ----
  std::vector<std::string> calls;  // framework call names, in order
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  UInt32 qualifierSize = 0xFFFFFFFF;
  const void* qualifier = &qualifier;
  UInt32 sizeIn = 0;
  AudioComponent after = nullptr;
  AudioComponentDescription description{};
  AudioUnit unit = nullptr;
  UInt32 unitProperty = 0, unitScope = 0, unitElement = 0, unitDataSize = 0;
  const void* unitData = nullptr;
  CFStringRef key = nullptr;  // MIDI property asked for
  std::string name;           // text of the name handed to MIDIClientCreate/MIDIOutputPortCreate
  bool nameLiveDuringCall = false;
  const void* notify = &notify;
  const void* notifyRefCon = &notifyRefCon;
  MIDIObjectRef client = 0;
  ItemCount index = 0;
  MIDIPortRef port = 0;
  MIDIEndpointRef destination = 0;
  const MIDIPacketList* packets = nullptr;
  CFStringRef mode = nullptr;
  double seconds = -1;
  int returnAfterSource = -1;

  // ---- Text bookkeeping ----
  int created = 0;
  int released = 0;
  int deadUses = 0;  // a reference released twice, or used after its release
  std::set<const void*> live;
};

// The one stand-in, reset before each test.
extern Frameworks frameworks;
void reset();

}  // namespace fake
