// The reply body of a posted document, searched for the file the application wants.
//
// Besides surviving any body, the decoder must give back every path the document writer can
// write: a body {"want":<esc(path)>} names exactly `path`, whatever bytes it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "document/deck_document.h"
#include "plugin/want_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string wanted = deckrelay::want_request(bytes);
  if (bytes.find("\"want\"") == std::string_view::npos && !wanted.empty()) std::abort();

  if (!bytes.empty()) {
    const std::string body = "{\"want\":" + deckrelay::esc(bytes) + "}";
    if (deckrelay::want_request(body) != bytes) std::abort();
  }
  return 0;
}
