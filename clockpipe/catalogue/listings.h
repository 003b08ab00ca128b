// The four listing commands.
#pragma once

#include "playback/console.h"

namespace clockpipe {

// Prints the listing that `mode` (List, ListKind, ListOut or MidiList) names and returns the
// exit status (always 0).
int runListing(Mode mode);

}  // namespace clockpipe
