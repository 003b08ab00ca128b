// The built plug-in, loaded the way the DJ host loads it, with one track on deck 2, posting to
// a server on this machine.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin_run.h"

namespace marquell::test {

// The reply body of a post that asks for `path`, with every non-ASCII character escaped as
// \uXXXX, so that the plug-in's own decoding is what gives the path back.
inline std::string want(const std::string& path) {
  return nlohmann::json{{"want", path}}.dump(-1, ' ', true);
}

inline std::unique_ptr<LoadedPlugin> load_plugin(int port, const std::string& deck2_path) {
  Answers answers;
  for (int d = 1; d <= 4; ++d) {
    answers["deck " + std::to_string(d) + " loaded"] = deckhost::Answer::of(d == 2 ? 1.0 : 0.0);
  }
  answers["deck 2 get_filepath"] = deckhost::Answer::of(deck2_path);
  answers["deck 2 get_title"] = deckhost::Answer::of(std::string("Track"));
  return std::make_unique<LoadedPlugin>(port, answers, /*recording=*/false);
}

// The longest pause between consecutive posts that arrived within [from, to].
template <class TimePoint>
std::chrono::milliseconds longest_gap(const std::vector<TimePoint>& posts, TimePoint from,
                                      TimePoint to) {
  std::chrono::milliseconds longest{0};
  for (std::size_t i = 1; i < posts.size(); ++i) {
    if (posts[i] < from || posts[i - 1] > to) continue;
    longest = std::max(
        longest, std::chrono::duration_cast<std::chrono::milliseconds>(posts[i] - posts[i - 1]));
  }
  return longest;
}

}  // namespace marquell::test
