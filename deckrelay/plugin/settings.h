// How the plug-in reads its settings from the environment.
#pragma once

#include <cstdint>

namespace deckrelay {

// The server port from the text of MARQUELL_PORT (null when it is not set). The text is read
// like atoi (leading white space, an optional sign, digits up to the first non-digit); a
// value that is no usable TCP port (nothing, 0, negative, above 65535) gives default_port,
// since a port where no server can be reached would leave the plug-in searching for ever.
std::int32_t port_setting(const char* value);

}  // namespace deckrelay
