#include "catalogue/listings.h"
#include "common/console.h"
#include "common/mode.h"
#include "common/usage.h"
#include "midi/midi_mode.h"
#include "playback/playback.h"

int main(int argc, char** argv) {
  using namespace clockpipe;
  initConsole(argc, argv);
  switch (const Mode mode = chooseMode()) {
    case Mode::List:
    case Mode::ListKind:
    case Mode::ListOut:
    case Mode::MidiList:
      endProcess(runListing(mode));
    case Mode::Midi:
      runMidi(*take("--midi"));
    case Mode::Playback:
      runPlayback();
    case Mode::Missing:
      break;
  }
  // For a user in a terminal; the application never passes these, and a mode it chose is
  // never displaced by them.
  if (present("--help")) endProcess(statusLine(usageText()) ? 0 : 1);
  if (present("--version")) endProcess(statusLine(versionText()) ? 0 : 1);
  fail("--device is required");
}
