// The plug-in's two settings, both from the environment: the port of the application's HTTP
// server and the application's multicast-DNS host name.
#pragma once

#include <cstdint>
#include <string>

namespace deckrelay {

constexpr std::int32_t default_port = 17080;

// The server port from the text of MARQUELL_PORT (null when it is not set). The text is read
// like atoi (leading white space, an optional sign, digits up to the first non-digit); a
// value that is no usable TCP port (nothing, 0, negative, above 65535) gives default_port,
// since a port where no server can be reached would leave the plug-in searching for ever.
std::int32_t port_setting(const char* value);

// The application's multicast-DNS host name: MARQUELL_MDNS_HOST when set and not empty,
// otherwise "marquell.local".
std::string mdns_host();

}  // namespace deckrelay
