// The upload request in the body of a 200 reply to a posted document: the first "want" key,
// then its colon, then a JSON string naming the file. Found by plain text search, not a JSON
// parse, so a reply of any shape is read the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace deckrelay {

// The decoded file path the reply asks for, or empty when it asks for none. The string runs
// to the next unescaped quote, or to the end of the body when there is none; \n \t \r and
// \uXXXX (surrogate pairs joined) are decoded to UTF-8, any other escaped character stands
// for itself.
std::string want_request(std::string_view body);

// Appends the code point in UTF-8 (1 to 4 bytes).
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace deckrelay
