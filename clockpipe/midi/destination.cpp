/*
 * Finds a destination in two passes over nameAt, equality before containment, fetching and
 * lower-casing names afresh in each.
 */
#include "midi/destination.h"

#include "playback/text.h"

namespace clockpipe {
std::optional<std::size_t> chooseDestination(
    std::string_view requested, std::size_t count,
    const std::function<std::string(std::size_t)>& nameAt) {
  const std::string wanted = lowerCased(requested);
  for (std::size_t i = 0; i < count; ++i) {
    if (lowerCased(nameAt(i)) == wanted) return i;
  }
  // An empty text is found in any name, so the next pass would choose index 0.
  if (wanted.empty()) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    if (lowerCased(nameAt(i)).find(wanted) != std::string::npos) return i;
  }
  return std::nullopt;
}

}  // namespace clockpipe
