// The plug-in's settings, both from the environment, read once when the host loads the plug-in:
// the port of the application's HTTP server and the application's multicast-DNS host name. A
// change of the environment afterwards is seen only by the next load.
#pragma once

#include <cstdint>
#include <string>

namespace deckrelay {

constexpr std::int32_t default_port = 17080;
constexpr const char* default_mdns_host = "marquell.local";

struct Settings {
  // TCP port of the application's HTTP server.
  std::int32_t port = default_port;
  // The name tried when nothing answers at the loopback address.
  std::string mdns_host = default_mdns_host;
};

// MARQUELL_PORT and MARQUELL_MDNS_HOST as they stand now.
Settings settings_from_environment();

// The server port from the text of MARQUELL_PORT (null when it is not set). The text is read
// like atoi (leading white space, an optional sign, digits up to the first non-digit); a
// value that is no usable TCP port (nothing, 0, negative, above 65535) gives default_port,
// since a port where no server can be reached would leave the plug-in searching for ever.
std::int32_t port_setting(const char* value);

// The multicast-DNS host name from the text of MARQUELL_MDNS_HOST (null when it is not set):
// the text when there is one, otherwise default_mdns_host.
std::string mdns_host_setting(const char* value);

}  // namespace deckrelay
