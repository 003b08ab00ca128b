// Placeholder: replaced by the track upload.
#include "document/upload.h"

#include "plugin/bridge.h"

namespace deckrelay {

std::string percent_encode(const std::string& path) { return path; }

void Bridge::send_file(const std::string&) {}

}  // namespace deckrelay
