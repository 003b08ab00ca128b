// The machine description as the two halves of the simulated machine read it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace clockpipe::platform::sim {

// `text` parsed as a description; `origin` names it in the fatal line when it is no JSON
// object.
nlohmann::json parseDescription(std::string_view text, const std::string& origin);

// The description named by CLOCKPIPE_SIM, read and parsed once; an empty object when the
// variable is unset or empty. A file that cannot be read or parsed ends the process with
// its fatal line.
const nlohmann::json& environmentDescription();

std::unique_ptr<AudioSystem> audioFrom(const nlohmann::json& description);
std::unique_ptr<MidiSystem> midiFrom(const nlohmann::json& description);

}  // namespace clockpipe::platform::sim
