// UTF-8 text helpers and the choice by name, shared by every mode that matches names the
// application typed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clockpipe {

// Decodes one well-formed UTF-8 sequence at `at` and sets `len` to its byte count; -1 when the
// bytes there are not a valid sequence.
std::int32_t decodeUtf8(std::string_view s, std::size_t at, std::size_t& len);

// Appends code point `cp` in UTF-8.
void appendUtf8(std::uint32_t cp, std::string& out);

// Lower-cases UTF-8 text with the Unicode case mapping, independent of the user's locale, so
// that device and destination names compare the same way. A capital sigma that ends a word
// becomes a final sigma, as the default mapping has it. Bytes that are not UTF-8 are kept as
// they are, so a broken name still compares with itself.
std::string lowerCased(std::string_view text);

// What an empty request is contained in, once no name equals it.
enum class EmptyRequest {
  ContainedInEveryName,  // the first name is chosen
  ContainedInNoName,     // nothing is chosen: a blank choice never lands on some name
};

// Index of the name the application asked for: the first one that equals `requested`
// without regard to case, else the first that contains it, else nothing. An exact match
// beats an earlier containing one, so "bus 1" chooses "bus 1" over an earlier "Bus 10". An
// empty request equals an empty (unreadable) name; `empty` says what happens without one.
std::optional<std::size_t> chooseByName(std::string_view requested,
                                        const std::vector<std::string>& names, EmptyRequest empty);

}  // namespace clockpipe
