/*
 * Reads a MIDI endpoint's display name, folding an error status and a missing string into one
 * empty result.
 */
#include "catalogue/queries.h"

namespace clockpipe {

std::string midiName(MIDIEndpointRef endpoint) {
  std::optional<std::string> text;
  if (platform::midi().objectGetStringProperty(
          endpoint, platform::MIDIStringProperty::kMIDIPropertyDisplayName, text) !=
          platform::noErr ||
      !text) {
    return {};
  }
  return std::move(*text);
}

}  // namespace clockpipe
