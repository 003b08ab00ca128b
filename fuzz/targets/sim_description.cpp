// The simulated machine's description: any text in the file CLOCKPIPE_SIM names. Reading it
// either builds both halves of the machine or ends with the one fatal line; here the fatal
// report throws instead of ending the process, so that every refusal returns to the fuzzer.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/sim/description.h"

namespace {

struct Refused {};

// Members that name files the machine would create or open: a fuzzer must not write where its
// input says.
void dropPaths(nlohmann::json& value) {
  if (value.is_object()) {
    for (const char* key : {"capture", "log", "tally"}) value.erase(key);
    for (auto& [key, member] : value.items()) dropPaths(member);
  } else if (value.is_array()) {
    for (auto& item : value) dropPaths(item);
  }
}

}  // namespace

// Linked in place of the program's own, which ends the process.
namespace clockpipe::platform {
[[noreturn]] void fatal(std::string_view) {
  throw Refused{};
}
}  // namespace clockpipe::platform

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sim = clockpipe::platform::sim;
  try {
    nlohmann::json description =
        sim::parseDescription(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
    dropPaths(description);
    const auto audio = sim::audioFrom(description);
    const auto midi = sim::midiFrom(description);
    if (!audio || !midi) __builtin_trap();  // a description is read or refused, never half
  } catch (const Refused&) {
  }
  return 0;
}
