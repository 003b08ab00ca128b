// Placeholder: replaced by the device property queries.
#include "catalogue/queries.h"

namespace clockpipe {

std::vector<AudioObjectID> deviceIDs() { return {}; }
std::int64_t outputChannels(AudioObjectID) { return 0; }
std::string stringProp(AudioObjectID, std::uint32_t) { return {}; }
double nominalRate(AudioObjectID) { return 0.0; }
std::string transportKind(AudioObjectID) { return "other"; }
std::int64_t latencyFrames(AudioObjectID) { return 0; }

}  // namespace clockpipe
