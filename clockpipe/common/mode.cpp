/*
 * Picks the mode from the arguments initConsole captured; a --midi or --device standing last has
 * no value and counts as absent.
 */
#include "common/mode.h"

#include "common/console.h"

namespace clockpipe {

Mode chooseMode() {
  if (present("--list")) return Mode::List;
  if (present("--list-kind")) return Mode::ListKind;
  if (present("--list-out")) return Mode::ListOut;
  if (present("--midi-list")) return Mode::MidiList;
  if (take("--midi")) return Mode::Midi;
  if (take("--device")) return Mode::Playback;
  return Mode::Missing;
}

}  // namespace clockpipe
