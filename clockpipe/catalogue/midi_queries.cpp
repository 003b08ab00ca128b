// Placeholder: replaced by the MIDI endpoint name query.
#include "catalogue/queries.h"

namespace clockpipe {

std::string midiName(MIDIEndpointRef) { return {}; }

}  // namespace clockpipe
