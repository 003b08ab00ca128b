#include "catalogue/listings.h"

#include <string>

#include "catalogue/queries.h"
#include "common/console.h"
#include "platform/registry.h"

namespace clockpipe {
namespace {

using namespace platform;

// The name is the last field and may hold anything but the separator.
std::string nameField(AudioObjectID device) {
  std::string name = stringProp(device, kAudioObjectPropertyName);
  for (char& c : name) {
    if (c == '\t') c = ' ';
  }
  return name;
}

// False when a line could not be written: the reader has gone and the listing is cut short.
bool listAudio(Mode mode) {
  // One read serves the whole listing; a failed read leaves 0, which marks no device.
  AudioObjectID defaultDevice = kAudioObjectUnknown;
  if (mode == Mode::ListOut) {
    (void)prop(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
               kAudioObjectPropertyScopeGlobal, defaultDevice);
  }
  for (const AudioObjectID device : deviceIDs()) {
    const std::int64_t channels = outputChannels(device);
    if (channels == 0) continue;
    const std::string name = nameField(device);
    const std::string rate = std::to_string(wholeHz(nominalRate(device)));
    std::string line;
    switch (mode) {
      case Mode::List:
        line = std::to_string(channels) + '\t' + rate + '\t' + name;
        break;
      case Mode::ListKind:
        line = std::to_string(channels) + '\t' + rate + '\t' + transportKind(device) + '\t' + name;
        break;
      default: {
        const std::string kind = transportKind(device);
        const std::int64_t latency = latencyFrames(device);
        line = std::string(device == defaultDevice ? "1" : "0") + '\t' + std::to_string(channels) +
               '\t' + rate + '\t' + kind + '\t' + std::to_string(latency) + '\t' + name;
        break;
      }
    }
    if (!statusLine(line)) return false;
  }
  return true;
}

bool listMidi() {
  MidiSystem& midi = platform::midi();
  const std::uint32_t count = midi.getNumberOfDestinations();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string name = midiName(midi.getDestination(i));
    if (!name.empty() && !statusLine(name)) return false;
  }
  return true;
}

}  // namespace

int runListing(Mode mode) {
  const bool complete = mode == Mode::MidiList ? listMidi() : listAudio(mode);
  // An empty listing says nothing on standard output, where the application reads it; a user
  // in a terminal learns why on standard error.
  if (const std::string& note = backendNote(); !note.empty()) notice(note);
  return complete ? 0 : 1;
}

}  // namespace clockpipe
