// Stateless queries of the machine's audio devices and MIDI endpoints. None reports an
// error: a failed read gives a neutral value (empty list, 0, empty text, "other") that the
// caller takes as "missing". Nothing is cached; every call asks the system again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace clockpipe {

using platform::AudioObjectID;
using platform::MIDIEndpointRef;

// Device identifiers in the order the system reports them.
std::vector<AudioObjectID> deviceIDs();
// Output channels over all output streams; 0 when unreadable.
std::int64_t outputChannels(AudioObjectID device);
// A global-scope text property (the name); empty when unreadable. Tabs are kept.
std::string stringProp(AudioObjectID object, std::uint32_t selector);
// Nominal sample rate in Hz; 0.0 when unreadable.
double nominalRate(AudioObjectID device);
// A rate as the whole number of hertz that the "ok " line and the listings print, cut toward
// zero. A rate that is not a number or lies outside the signed 64-bit range has no such
// number and gives 0, the value printed for a rate that could not be read at all.
std::int64_t wholeHz(double rate);
// One lower-case transport word; "other" when unreadable or unknown.
std::string transportKind(AudioObjectID device);
// Sum of the four output latency components in frames; unreadable ones count 0.
std::int64_t latencyFrames(AudioObjectID device);
// False only when the device's alive state was read and is 0: a failed read counts as alive.
bool deviceAlive(AudioObjectID device);
// A MIDI endpoint's display name as the system gives it; empty when unreadable.
std::string midiName(MIDIEndpointRef endpoint);

// A fixed-size read into `value`; true on success. On failure `value` keeps what the caller
// put there, so callers initialise it with their fallback.
template <typename T>
bool prop(AudioObjectID object, std::uint32_t selector, std::uint32_t scope, T& value) {
  const platform::AudioObjectPropertyAddress address{selector, scope,
                                                     platform::kAudioObjectPropertyElementMain};
  T read = value;
  auto size = static_cast<std::uint32_t>(sizeof(T));
  if (platform::audio().getPropertyData(object, address, size, &read) != platform::noErr) {
    return false;
  }
  value = read;
  return true;
}

}  // namespace clockpipe
