#include <cstdio>
#include <cstdlib>
#include <fstream>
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
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    descriptionFailed(std::string("the machine description ") + path + " is not a JSON object");
  }
  return doc;
}

}  // namespace

const nlohmann::json& description() {
  static const nlohmann::json doc = load();
  return doc;
}

}  // namespace clockpipe::platform::sim
