// The machine description as the two halves of the simulated machine read it, and the one way
// both of them read it: every value is named by where it stands (a JSON path such as
// "audio.devices[2].rate"), and anything the reader does not know ends the process with one
// fatal line naming it. A typo in a machine file must not pass unseen.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace clockpipe::platform::sim {

// A fault of the simulated machine itself (its description, its capture file, its logs):
// `fatal` with "sim: " + why.
[[noreturn]] void machineFailed(const std::string& why);

// `text` parsed as a description: a JSON object whose members are "audio" and "midi" alone.
// `origin` names it in the fatal line when it is no JSON object.
nlohmann::json parseDescription(std::string_view text, const std::string& origin);

// The description named by CLOCKPIPE_SIM, read and parsed once; an empty object when the
// variable is unset or empty. A file that cannot be read or parsed ends the process with
// its fatal line.
const nlohmann::json& environmentDescription();

// Each half reads its own member and nothing else; both end the process with the fatal line
// when the member does not describe a machine.
std::unique_ptr<AudioSystem> audioFrom(const nlohmann::json& description);
std::unique_ptr<MidiSystem> midiFrom(const nlohmann::json& description);

// ---- Reading values, each named by its path `at` ------------------------------------------

namespace read {

// The member `key` of `object`, or null when it is absent.
const nlohmann::json* member(const nlohmann::json& object, const char* key);
// `value` as an object whose members are all among `known`.
const nlohmann::json& object(const nlohmann::json& value, const std::string& at,
                             std::initializer_list<const char*> known);
// `value` as a list.
const nlohmann::json& list(const nlohmann::json& value, const std::string& at);
// An integer from lo to hi.
std::int64_t integer(const nlohmann::json& value, const std::string& at, std::int64_t lo,
                     std::int64_t hi);
// An unsigned 32-bit number, the width of every count and id the platform passes.
std::uint32_t u32(const nlohmann::json& value, const std::string& at);
// A status: a signed 32-bit number.
OSStatus status(const nlohmann::json& value, const std::string& at);
// Any JSON number.
double number(const nlohmann::json& value, const std::string& at);
std::string text(const nlohmann::json& value, const std::string& at);
bool flag(const nlohmann::json& value, const std::string& at);
// A four-character code as its text ("usb ") or as the 32-bit number.
std::uint32_t code(const nlohmann::json& value, const std::string& at);

}  // namespace read

}  // namespace clockpipe::platform::sim
