#include "catalogue/listings.h"
#include "midi/midi_mode.h"
#include "playback/console.h"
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
  fail("--device is required");
}
