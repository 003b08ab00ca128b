/*
 * Implements the framework functions as plain C symbols, so the backend links against them and
 * runs without macOS. Tests script answers in one global record; each call copies its arguments
 * there, adds its name to the call list and, where it answers with a status, fills its output only
 * if that status is zero. Texts are heap objects whose addresses stay in a live set from creation
 * to release, which is how leaks and double releases are noticed. The record has no locking and
 * must be reset between tests.
 */
#include "fake_frameworks.h"

#include <algorithm>
#include <cstring>

// A text of the stand-in: UTF-8 bytes, as CFString holds text in whatever form it likes.
struct __CFString {
  std::string utf8;
};

namespace fake {

Frameworks frameworks;

void reset() {
  // Leftover texts are deleted first, because the assignment below drops the set that holds the
  // only record of them.
  for (const void* ref : frameworks.live) delete static_cast<const __CFString*>(ref);
  frameworks = Frameworks{};
}

namespace {

// The caller owns the one reference returned. There is no retain count, so a single CFRelease
// destroys the text.
CFStringRef makeText(const std::string& utf8) {
  auto* text = new __CFString{utf8};
  frameworks.created += 1;
  frameworks.live.insert(text);
  return text;
}

// Looks the address up without reading through it, so it can be asked about a text already
// deleted. Null is never in the set and so counts as not alive.
bool alive(const void* ref) {
  return frameworks.live.count(ref) != 0;
}

// UTF-16 units of a UTF-8 text, which is what CFStringGetLength counts.
CFIndex utf16Units(const std::string& utf8) {
  CFIndex units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte alone gives the length: 0xC3 means two bytes, 0xE2 three, 0xF0 four.
    // Continuation bytes are skipped unchecked, so the text has to be well-formed UTF-8.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Four-byte sequences lie beyond the 16-bit range and take a surrogate pair, two units;
    // shorter ones take one.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

// Returns the scripted status so that a call can record itself and decide about its output in one
// expression. Calls that don't answer with a status ignore the result.
OSStatus record(const char* call) {
  frameworks.calls.emplace_back(call);
  return frameworks.status;
}

}  // namespace
}  // namespace fake

using fake::frameworks;

extern "C" {

// Made with new directly, not through makeText: these keys are neither counted nor in the live
// set, so they outlast every reset. Releasing one would count as a dead use.
const CFStringRef kCFRunLoopDefaultMode = new __CFString{"kCFRunLoopDefaultMode"};
const CFStringRef kMIDIPropertyDisplayName = new __CFString{"displayName"};
const CFStringRef kMIDIPropertyOffline = new __CFString{"offline"};

CFIndex CFStringGetLength(CFStringRef theString) {
  if (!fake::alive(theString)) frameworks.deadUses += 1;
  return fake::utf16Units(theString->utf8);
}

// The result leaves out the terminator. The table's non-ASCII text is 15 bytes in 10 units, giving
// a bound of 30, to which the caller must add one.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // As the framework does for UTF-8: three bytes for each UTF-16 unit.
  return encoding == kCFStringEncodingUTF8 ? length * 3 : -1;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8) return false;
  const std::string& text = theString->utf8;
  // The terminator needs room too: 15 bytes of text fit a buffer of 16 but not one of 15, and on
  // refusal the buffer is left as it was.
  if (static_cast<CFIndex>(text.size()) + 1 > bufferSize) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding) {
  // Only the default allocator and UTF-8 are accepted. Otherwise the caller gets null and no text
  // is counted as created.
  if (alloc != nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  return fake::makeText(cStr);
}

void CFRelease(CFTypeRef cf) {
  // Tested before the delete, so a second release is counted and reported at teardown instead of
  // corrupting the heap. Releasing null is counted the same way.
  if (!fake::alive(cf)) {
    frameworks.deadUses += 1;
    return;
  }
  frameworks.live.erase(cf);
  frameworks.released += 1;
  delete static_cast<const __CFString*>(cf);
}

SInt32 CFRunLoopRunInMode(CFStringRef mode, double seconds, Boolean returnAfterSourceHandled) {
  // The scripted status is ignored here, as this function answers with a run loop result.
  fake::record("CFRunLoopRunInMode");
  frameworks.mode = mode;
  frameworks.seconds = seconds;
  frameworks.returnAfterSource = returnAfterSourceHandled;
  return 1;  // kCFRunLoopRunFinished: nothing to run
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
  frameworks.object = inObjectID;
  frameworks.address = *inAddress;
  frameworks.qualifierSize = inQualifierDataSize;
  frameworks.qualifier = inQualifierData;
  if (fake::record("AudioObjectGetPropertyDataSize") == 0) *outDataSize = frameworks.dataSize;
  return frameworks.status;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData) {
  frameworks.object = inObjectID;
  frameworks.address = *inAddress;
  frameworks.qualifierSize = inQualifierDataSize;
  frameworks.qualifier = inQualifierData;
  // Taken now because the variable is overwritten with the size delivered further down.
  frameworks.sizeIn = *ioDataSize;
  // Leaves before a text is made, so a failed read hands the caller nothing to release.
  if (fake::record("AudioObjectGetPropertyData") != 0) return frameworks.status;
  if (inAddress->mSelector == clockpipe::platform::kAudioObjectPropertyName) {
    // A text property: the caller receives its own reference, or null.
    if (*ioDataSize < sizeof(CFStringRef))
      return clockpipe::platform::kAudioHardwareBadPropertySizeError;
    const CFStringRef text = frameworks.giveText ? fake::makeText(frameworks.text) : nullptr;
    // Copies the reference itself, not the characters, into the caller's memory; releasing it is
    // then up to the caller.
    std::memcpy(outData, &text, sizeof text);
    *ioDataSize = sizeof text;
    return 0;
  }
  // Cut to whichever is smaller, the caller's room or the scripted bytes: 8 and 12 give 8.
  const auto n = std::min<std::size_t>(*ioDataSize, frameworks.bytes.size());
  std::memcpy(outData, frameworks.bytes.data(), n);
  *ioDataSize = static_cast<UInt32>(n);
  return 0;
}

AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription* inDesc) {
  fake::record("AudioComponentFindNext");
  frameworks.after = inComponent;
  frameworks.description = *inDesc;
  // Returned whatever the scripted status is; a failed search is scripted by leaving the component
  // null.
  return frameworks.component;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent,
                                   AudioComponentInstance* outInstance) {
  frameworks.after = inComponent;
  if (fake::record("AudioComponentInstanceNew") == 0) *outInstance = frameworks.instance;
  return frameworks.status;
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
  frameworks.unit = inUnit;
  frameworks.unitProperty = inID;
  frameworks.unitScope = inScope;
  frameworks.unitElement = inElement;
  // Only the pointer is kept, so it may be compared later but read only while the caller's data
  // exists.
  frameworks.unitData = inData;
  frameworks.unitDataSize = inDataSize;
  return fake::record("AudioUnitSetProperty");
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
  frameworks.unit = inUnit;
  return fake::record("AudioUnitInitialize");
}

OSStatus AudioOutputUnitStart(AudioUnit ci) {
  frameworks.unit = ci;
  return fake::record("AudioOutputUnitStart");
}

OSStatus AudioOutputUnitStop(AudioUnit ci) {
  frameworks.unit = ci;
  return fake::record("AudioOutputUnitStop");
}

OSStatus MIDIClientCreate(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon,
                          MIDIClientRef* outClient) {
  // The characters are copied because the backend releases the name straight after the call, and a
  // stored reference would then dangle.
  frameworks.name = name != nullptr ? name->utf8 : "(null)";
  frameworks.nameLiveDuringCall = fake::alive(name);
  frameworks.notify = reinterpret_cast<const void*>(notifyProc);
  frameworks.notifyRefCon = notifyRefCon;
  if (fake::record("MIDIClientCreate") == 0) *outClient = frameworks.made;
  return frameworks.status;
}

OSStatus MIDIOutputPortCreate(MIDIClientRef client, CFStringRef portName, MIDIPortRef* outPort) {
  frameworks.client = client;
  frameworks.name = portName != nullptr ? portName->utf8 : "(null)";
  frameworks.nameLiveDuringCall = fake::alive(portName);
  if (fake::record("MIDIOutputPortCreate") == 0) *outPort = frameworks.made;
  return frameworks.status;
}

ItemCount MIDIGetNumberOfDestinations(void) {
  fake::record("MIDIGetNumberOfDestinations");
  return frameworks.destinations;
}

MIDIEndpointRef MIDIGetDestination(ItemCount destIndex0) {
  fake::record("MIDIGetDestination");
  frameworks.index = destIndex0;
  // Made from the index alone, without looking at the scripted count, so an index past the end
  // also gets an endpoint.
  return static_cast<MIDIEndpointRef>(1000 + destIndex0);
}

OSStatus MIDIObjectGetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef* str) {
  frameworks.object = obj;
  frameworks.key = propertyID;
  // On success the caller receives a new reference to release, or null; on failure its variable is
  // not written.
  if (fake::record("MIDIObjectGetStringProperty") == 0) {
    *str = frameworks.giveText ? fake::makeText(frameworks.text) : nullptr;
  }
  return frameworks.status;
}

OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef obj, CFStringRef propertyID, SInt32* outValue) {
  frameworks.object = obj;
  frameworks.key = propertyID;
  if (fake::record("MIDIObjectGetIntegerProperty") == 0) *outValue = frameworks.integer;
  return frameworks.status;
}

OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* pktlist) {
  frameworks.port = port;
  frameworks.destination = dest;
  // Kept as a pointer so that tests can check that the list was passed on uncopied; it stays valid
  // only as long as the sender's list.
  frameworks.packets = pktlist;
  return fake::record("MIDISend");
}

}  // extern "C"
