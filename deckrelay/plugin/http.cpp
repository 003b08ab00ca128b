// Placeholder: replaced by the HTTP client.
#include "plugin/http.h"

namespace deckrelay {

std::int32_t http(const sockaddr_in&, const std::string&, const char*, const std::string&,
                  const char*, const std::string&, std::FILE*, std::int64_t, std::string*,
                  std::atomic<std::int32_t>&, const std::atomic<bool>&) {
  return 0;
}

}  // namespace deckrelay
