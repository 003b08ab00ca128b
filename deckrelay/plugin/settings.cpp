#include "plugin/settings.h"

#include <cstdlib>

namespace deckrelay {

std::int32_t port_setting(const char* value) {
  if (value == nullptr) return default_port;
  const char* p = value;
  // The C locale's white space, whatever locale the host runs under.
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t number = 0;
  bool any = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    any = true;
    // Anything past this is out of range anyway; stopping here keeps huge values defined.
    if (number <= 65535) number = number * 10 + (*p - '0');
  }
  if (!any || negative || number < 1 || number > 65535) return default_port;
  return static_cast<std::int32_t>(number);
}

std::string mdns_host_setting(const char* value) {
  if (value == nullptr || *value == '\0') return default_mdns_host;
  return value;
}

Settings settings_from_environment() {
  return Settings{port_setting(std::getenv("MARQUELL_PORT")),
                  mdns_host_setting(std::getenv("MARQUELL_MDNS_HOST"))};
}

}  // namespace deckrelay
