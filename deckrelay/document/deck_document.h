// The deck state document: one compact JSON text per publishing pass covering decks 1 to 4,
// written by hand in a fixed member order. The application parses it byte for byte as built
// here, so the order, the number format and the escapes must not drift.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/vdj_plugin8.h"

namespace deckrelay {

// `bytes` as a JSON string literal, quotes included: '"' and '\' get a backslash, bytes
// 0x00-0x1F become \u00XX (lower-case hex), every other byte (0x7F and UTF-8 included) stays.
std::string esc(std::string_view bytes);
void append_esc(std::string& out, std::string_view bytes);

// A number as "%.6f" would print it in the C locale (always "." as the decimal point), cut
// after 31 characters, without a "." that the cut leaves last; null when it is not finite.
void append_number(std::string& out, double value);
void append_integer(std::string& out, std::int64_t value);

// Everything below asks the host through its callback table `host` (null: every query fails),
// on the thread that builds the document; nothing here knows the plug-in object.

// The JSON object of deck `deck`; a loaded deck's raw file path replaces `path`, an unloaded
// deck (or one whose "loaded" query fails) leaves it untouched.
std::string deck_object(vdj::IVdjCallbacks8* host, int deck, std::string& path);

// The host's text answer to "deck <deck> <verb>": at most 4095 bytes, empty on failure.
std::string deck_text(vdj::IVdjCallbacks8* host, int deck, const char* verb);

// Builds the next document: the deck objects of decks 1 to 4, then `seq` goes up by one and the
// wrapper is written. `paths` are cleared first and receive the file path of each loaded deck.
std::string build_document(vdj::IVdjCallbacks8* host, std::int64_t& seq,
                           std::array<std::string, 4>& paths);

}  // namespace deckrelay
