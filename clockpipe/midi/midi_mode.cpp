// Placeholder: replaced by the MIDI mode.
#include "midi/midi_mode.h"

#include "playback/console.h"

namespace clockpipe {

void runMidi(const std::string& requested) {
  fail("no MIDI destination matching \"" + requested + "\"");
}

}  // namespace clockpipe
