#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/sim/sim.h"

namespace clockpipe::platform {
namespace {

[[noreturn]] void backendFailed(std::string_view why) {
  std::string line = "clockpipe: ";
  line.append(why);
  line.push_back('\n');
  (void)!std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string_view backendName() {
  const char* name = std::getenv("CLOCKPIPE_BACKEND");
  return (name == nullptr || *name == '\0') ? std::string_view("sim") : std::string_view(name);
}

}  // namespace

AudioSystem& audio() {
  static const std::unique_ptr<AudioSystem> system = [] {
    const std::string_view name = backendName();
    if (name == "sim") return sim::makeAudio(sim::description());
    backendFailed("unknown CLOCKPIPE_BACKEND \"" + std::string(name) + "\"");
  }();
  return *system;
}

MidiSystem& midi() {
  static const std::unique_ptr<MidiSystem> system = [] {
    const std::string_view name = backendName();
    if (name == "sim") return sim::makeMidi(sim::description());
    backendFailed("unknown CLOCKPIPE_BACKEND \"" + std::string(name) + "\"");
  }();
  return *system;
}

}  // namespace clockpipe::platform
