/*
 * Adapts the program's audio and MIDI interfaces to the macOS frameworks through two classes
 * without data members, each built by a factory at the end. Calls pass their arguments on with at
 * most a cast and hand the framework's status back. Text is the exception: takeText turns a
 * returned CFString into a std::string and gives up its reference, while CFText holds a CFString
 * for an outgoing name. Those text reads, like the integer read and unit creation, fill a local
 * first, so a failed call leaves the caller's output untouched.
 */
#include "platform/coreaudio/coreaudio.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/frameworks.h"

namespace clockpipe::platform::coreaudio {
namespace {

// A text the frameworks handed over, as UTF-8. The reference is released here: every text
// property read gives the caller its own reference.
std::string takeText(CFStringRef text) {
  // Counts UTF-16 units, not bytes. The text must not be null, which both callers check first.
  const CFIndex length = ::CFStringGetLength(text);
  // The extra byte is for the terminating zero. Five units need at most 15 bytes of UTF-8, so 16
  // here; a size too large to express comes back as -1, which makes 0 and skips the conversion.
  const CFIndex capacity = ::CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::string utf8;
  if (capacity > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(capacity), '\0');
    // A failed conversion leaves the result empty and still falls through to the release.
    if (::CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) {
      // Copies up to the first zero byte, so the unused rest of the worst-case buffer is dropped.
      utf8 = buffer.data();
    }
  }
  ::CFRelease(text);
  return utf8;
}

// A name for a CoreMIDI call, made for that call; null when the text is not UTF-8.
class CFText {
 public:
  // The null allocator selects the default one. Passing c_str() means a name ends at its first
  // embedded zero.
  explicit CFText(const std::string& utf8)
      : ref_(::CFStringCreateWithCString(nullptr, utf8.c_str(), kCFStringEncodingUTF8)) {}
  ~CFText() {
    // CFRelease does not accept null, which a failed creation leaves here.
    if (ref_ != nullptr) ::CFRelease(ref_);
  }
  // A copy would release the same reference a second time.
  CFText(const CFText&) = delete;
  CFText& operator=(const CFText&) = delete;
  CFStringRef get() const { return ref_; }

 private:
  CFStringRef ref_;
};

// Changes only the pointer's type; the address still points at the caller's record.
const ::AudioObjectPropertyAddress* theirs(const AudioObjectPropertyAddress& address) {
  return reinterpret_cast<const ::AudioObjectPropertyAddress*>(&address);
}

::AudioUnit theirs(AudioUnit unit) {
  return reinterpret_cast<::AudioUnit>(unit);
}

class FrameworkAudio final : public AudioSystem {
 public:
  // The 0 and nullptr say that no qualifier goes with the property.
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t& outDataSize) override {
    return ::AudioObjectGetPropertyDataSize(object, theirs(address), 0, nullptr, &outDataSize);
  }

  // ioDataSize holds the room in outData on entry and the bytes written on return, so read no
  // further than the returned size.
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t& ioDataSize, void* outData) override {
    return ::AudioObjectGetPropertyData(object, theirs(address), 0, nullptr, &ioDataSize, outData);
  }

  // Success with no text gives an empty optional, which callers can tell from a failure by the
  // status.
  OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::optional<std::string>& outText) override {
    CFStringRef text = nullptr;
    ::UInt32 size = sizeof(text);
    // The property's value is the reference itself, so the size given is that of a pointer, not of
    // the characters.
    const OSStatus status =
        ::AudioObjectGetPropertyData(object, theirs(address), 0, nullptr, &size, &text);
    if (status != noErr) return status;
    if (text == nullptr) {
      outText.reset();
    } else {
      outText = takeText(text);
    }
    return status;
  }

  // A null `after` starts the search; a null result ends it.
  AudioComponent componentFindNext(AudioComponent after,
                                   const AudioComponentDescription& desc) override {
    return reinterpret_cast<AudioComponent>(
        ::AudioComponentFindNext(reinterpret_cast<::AudioComponent>(after),
                                 reinterpret_cast<const ::AudioComponentDescription*>(&desc)));
  }

  OSStatus componentInstanceNew(AudioComponent component, AudioUnit* outUnit) override {
    ::AudioComponentInstance instance = nullptr;
    const OSStatus status =
        ::AudioComponentInstanceNew(reinterpret_cast<::AudioComponent>(component), &instance);
    if (status == noErr) *outUnit = reinterpret_cast<AudioUnit>(instance);
    return status;
  }

  // The data is the framework's record already (device id, stream format, callback record).
  OSStatus unitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                           AudioUnitElement element, const void* data,
                           std::uint32_t dataSize) override {
    return ::AudioUnitSetProperty(theirs(unit), property, scope, element, data, dataSize);
  }

  OSStatus unitInitialize(AudioUnit unit) override { return ::AudioUnitInitialize(theirs(unit)); }

  OSStatus outputUnitStart(AudioUnit unit) override { return ::AudioOutputUnitStart(theirs(unit)); }

  OSStatus outputUnitStop(AudioUnit unit) override { return ::AudioOutputUnitStop(theirs(unit)); }
};

class FrameworkMidi final : public MidiSystem {
 public:
  std::uint32_t getNumberOfDestinations() override {
    const ::ItemCount count = ::MIDIGetNumberOfDestinations();
    // Clamps instead of truncating: a plain cast would turn 4294967297 into 1.
    return static_cast<std::uint32_t>(std::min<::ItemCount>(count, UINT32_MAX));
  }

  MIDIEndpointRef getDestination(std::uint32_t index) override {
    return ::MIDIGetDestination(index);
  }

  OSStatus objectGetStringProperty(MIDIObjectRef object, MIDIStringProperty property,
                                   std::optional<std::string>& outText) override {
    CFStringRef text = nullptr;
    const OSStatus status = ::MIDIObjectGetStringProperty(object, key(property), &text);
    if (status != noErr) return status;
    if (text == nullptr) {
      outText.reset();
    } else {
      outText = takeText(text);
    }
    return status;
  }

  OSStatus objectGetIntegerProperty(MIDIObjectRef object, MIDIIntegerProperty property,
                                    std::int32_t& outValue) override {
    ::SInt32 value = 0;
    const OSStatus status = ::MIDIObjectGetIntegerProperty(object, key(property), &value);
    if (status == noErr) outValue = value;
    return status;
  }

  OSStatus clientCreate(const std::string& name, MIDIClientRef* outClient) override {
    // Must stay a named local, so that the string lives until the framework call has returned.
    const CFText cfName(name);
    if (cfName.get() == nullptr) return kAudio_ParamError;
    // The two nulls mean no notification callback; Sender polls the offline property before each
    // send instead.
    return ::MIDIClientCreate(cfName.get(), nullptr, nullptr, outClient);
  }

  OSStatus outputPortCreate(MIDIClientRef client, const std::string& name,
                            MIDIPortRef* outPort) override {
    const CFText cfName(name);
    if (cfName.get() == nullptr) return kAudio_ParamError;
    return ::MIDIOutputPortCreate(client, cfName.get(), outPort);
  }

  // Zero seconds makes one pass without waiting, and `true` returns after one handled source. It
  // serves the calling thread's run loop only.
  void runLoopRunOnce() override { ::CFRunLoopRunInMode(::kCFRunLoopDefaultMode, 0.0, true); }

  OSStatus send(MIDIPortRef port, MIDIEndpointRef destination,
                const MIDIPacketList* packets) override {
    return ::MIDISend(port, destination, reinterpret_cast<const ::MIDIPacketList*>(packets));
  }

 private:
  // The overload is picked by the enum's type and ignores its value, so a further enumerator needs
  // its own mapping here.
  static CFStringRef key(MIDIStringProperty) { return ::kMIDIPropertyDisplayName; }
  static CFStringRef key(MIDIIntegerProperty) { return ::kMIDIPropertyOffline; }
};

}  // namespace

// Construction also enters the object in exitProcess's list, through the AudioSystem constructor;
// destroying it takes it out.
std::unique_ptr<AudioSystem> makeAudio() {
  return std::make_unique<FrameworkAudio>();
}

std::unique_ptr<MidiSystem> makeMidi() {
  return std::make_unique<FrameworkMidi>();
}

}  // namespace clockpipe::platform::coreaudio
