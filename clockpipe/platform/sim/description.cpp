/*
 * Turns machine description text into checked JSON and supplies the strict readers that take
 * values out of it. Text comes either from the file the environment names, parsed once and shared
 * by both halves, or straight from a caller, and both routes go through parseDescription. That
 * checks only the outer shape; the functions in `read` check each value as it is taken. A failed
 * check goes to machineFailed, which does not return, so the code after a check can rely on it
 * having passed.
 */
#include "platform/sim/description.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sim/sim.h"

namespace clockpipe::platform::sim {
namespace {

// An unset or empty variable gives an empty object, the machine with no devices. An empty file is
// different: its text is not JSON, so it ends the process.
nlohmann::json load() {
  const char* path = std::getenv("CLOCKPIPE_SIM");
  if (path == nullptr || *path == '\0') return nlohmann::json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) machineFailed(std::string("can't read the machine description ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parseDescription(text.str(), std::string("the machine description ") + path);
}

std::string typeOf(const nlohmann::json& value) {
  return value.type_name();
}

}  // namespace

void machineFailed(const std::string& why) {
  fatal("sim: " + why);
}

nlohmann::json parseDescription(std::string_view text, const std::string& origin) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Where the text goes wrong ("parse error at line 3, column 14: ..."), or a number no
    // double holds.
    const std::string what = e.what();
    // The library's messages open with a bracketed identifier; the text after the first "] " is
    // what the user needs. A message without that mark is kept whole.
    const std::size_t at = what.find("] ");
    machineFailed(origin +
                  " is not JSON: " + (at == std::string::npos ? what : what.substr(at + 2)));
  }
  if (!doc.is_object()) machineFailed(origin + " is not a JSON object");
  // A misspelt "audoi" would otherwise pass as a machine with no audio at all.
  for (const auto& item : doc.items()) {
    if (item.key() != "audio" && item.key() != "midi") {
      machineFailed("unknown member \"" + item.key() + "\" in " + origin);
    }
  }
  return doc;
}

// Parsed on the first call and kept for the life of the process, so later changes to the variable
// or the file have no effect.
const nlohmann::json& environmentDescription() {
  static const nlohmann::json doc = load();
  return doc;
}

std::unique_ptr<AudioSystem> makeAudio(std::string_view description) {
  return audioFrom(parseDescription(description, "the machine description"));
}

std::unique_ptr<MidiSystem> makeMidi(std::string_view description) {
  return midiFrom(parseDescription(description, "the machine description"));
}

namespace read {

// The pointer refers into `object` and lives no longer than it does. A member present with the
// JSON value null gives a non-null pointer, unlike an absent one.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Hands back the same reference it was given, so a caller can check and use a value in one
// expression. Known members may be absent; only unknown ones are refused.
const nlohmann::json& object(const nlohmann::json& value, const std::string& at,
                             std::initializer_list<const char*> known) {
  if (!value.is_object()) machineFailed(at + " must be an object, not " + typeOf(value));
  for (const auto& item : value.items()) {
    bool ok = false;
    for (const char* k : known) ok = ok || item.key() == k;
    if (!ok) machineFailed("unknown member \"" + item.key() + "\" in " + at);
  }
  return value;
}

const nlohmann::json& list(const nlohmann::json& value, const std::string& at) {
  if (!value.is_array()) machineFailed(at + " must be a list, not " + typeOf(value));
  return value;
}

std::int64_t integer(const nlohmann::json& value, const std::string& at, std::int64_t lo,
                     std::int64_t hi) {
  const std::string range = " from " + std::to_string(lo) + " to " + std::to_string(hi);
  // A number written with a fraction or exponent is stored as floating point, so 3.0 is refused
  // here even though its value is whole.
  if (!value.is_number_integer()) machineFailed(at + " must be an integer" + range);
  // Must come before the signed read below: an unsigned value above INT64_MAX would turn negative
  // there, and could then land inside a range that allows negatives.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
    machineFailed(at + " must be an integer" + range);
  }
  const auto v = value.get<std::int64_t>();
  if (v < lo || v > hi) machineFailed(at + " must be an integer" + range);
  return v;
}

std::uint32_t u32(const nlohmann::json& value, const std::string& at) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
      (value.is_number_unsigned() && value.get<std::uint64_t>() > 0xFFFFFFFFull) ||
      value.get<std::int64_t>() > 0xFFFFFFFFll) {
    machineFailed(at + " must be an unsigned 32-bit number");
  }
  return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

OSStatus status(const nlohmann::json& value, const std::string& at) {
  // The unsigned test catches what the signed reads miss: 18446744073709551615 read as signed is
  // -1, which would pass as a valid status.
  if (!value.is_number_integer() || value.get<std::int64_t>() < INT32_MIN ||
      (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT32_MAX)) ||
      value.get<std::int64_t>() > INT32_MAX) {
    machineFailed(at + " must be a status (a signed 32-bit number)");
  }
  return static_cast<OSStatus>(value.get<std::int64_t>());
}

// Integers are accepted too, so 48000 and 48000.0 read alike. No range is checked; a caller that
// needs a positive value must test for it.
double number(const nlohmann::json& value, const std::string& at) {
  if (!value.is_number()) machineFailed(at + " must be a number, not " + typeOf(value));
  return value.get<double>();
}

std::string text(const nlohmann::json& value, const std::string& at) {
  if (!value.is_string()) machineFailed(at + " must be a text, not " + typeOf(value));
  return value.get<std::string>();
}

bool flag(const nlohmann::json& value, const std::string& at) {
  if (!value.is_boolean()) machineFailed(at + " must be true or false, not " + typeOf(value));
  return value.get<bool>();
}

std::uint32_t code(const nlohmann::json& value, const std::string& at) {
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    // Counts bytes, not characters: a shorter code needs its padding spaces, and a non-ASCII
    // letter takes more than one byte.
    if (s.size() != 4) machineFailed(at + ": a four-character code needs exactly four bytes");
    // First byte highest: "usb " gives 0x75736220. Going through uint8_t keeps a byte above 0x7F
    // from sign-extending over the others where char is signed.
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
  }
  if (!value.is_number_integer()) {
    machineFailed(at + " must be a four-character text or an unsigned 32-bit number");
  }
  return u32(value, at);
}

}  // namespace read

}  // namespace clockpipe::platform::sim
