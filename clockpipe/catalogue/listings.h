// The four listing commands.
#pragma once

#include "common/mode.h"

namespace clockpipe {

// Prints the listing that `mode` (List, ListKind, ListOut or MidiList) names and returns the
// exit status: 0, or 1 when standard output's reader went away before the listing was out.
int runListing(Mode mode);

}  // namespace clockpipe
