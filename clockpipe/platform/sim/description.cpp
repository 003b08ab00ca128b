#include "platform/sim/description.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sim/sim.h"

namespace clockpipe::platform::sim {
namespace {

[[noreturn]] void descriptionFailed(const std::string& why) {
  const std::string line = "clockpipe: sim: " + why + "\n";
  (void)!std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

nlohmann::json load() {
  const char* path = std::getenv("CLOCKPIPE_SIM");
  if (path == nullptr || *path == '\0') return nlohmann::json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) descriptionFailed(std::string("can't read the machine description ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parseDescription(text.str(), std::string("the machine description ") + path);
}

}  // namespace

nlohmann::json parseDescription(std::string_view text, const std::string& origin) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) descriptionFailed(origin + " is not a JSON object");
  return doc;
}

const nlohmann::json& environmentDescription() {
  static const nlohmann::json doc = load();
  return doc;
}

Backend backend() {
  return {"sim", [] { return audioFrom(environmentDescription()); },
          [] { return midiFrom(environmentDescription()); }};
}

std::unique_ptr<AudioSystem> makeAudio(std::string_view description) {
  return audioFrom(parseDescription(description, "the machine description"));
}

std::unique_ptr<MidiSystem> makeMidi(std::string_view description) {
  return midiFrom(parseDescription(description, "the machine description"));
}

}  // namespace clockpipe::platform::sim
