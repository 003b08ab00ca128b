#include "plugin/want_request.h"

namespace deckrelay {

namespace {

// The four characters after "\u" as a hexadecimal number; reading stops at the first
// character that is not a hexadecimal digit, but all four are used up.
std::uint32_t hex4(std::string_view four) {
  std::uint32_t value = 0;
  for (char c : four) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp <= 0x7F) {
    out += static_cast<char>(cp);
  } else if (cp <= 0x7FF) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string want_request(std::string_view body) {
  auto key = body.find("\"want\"");
  if (key == std::string_view::npos) return {};
  auto colon = body.find(':', key);
  if (colon == std::string_view::npos) return {};
  auto quote = body.find('"', colon);
  if (quote == std::string_view::npos) return {};

  std::string value;
  std::size_t i = quote + 1;
  const std::size_t n = body.size();
  while (i < n) {
    char c = body[i];
    if (c == '"') break;
    if (c != '\\') {
      value += c;
      ++i;
      continue;
    }
    if (i + 1 == n) {  // a lone backslash at the very end
      value += '\\';
      break;
    }
    char e = body[i + 1];
    if (e == 'n') {
      value += '\n';
      i += 2;
    } else if (e == 't') {
      value += '\t';
      i += 2;
    } else if (e == 'r') {
      value += '\r';
      i += 2;
    } else if (e == 'u') {
      if (n - (i + 2) < 4) {  // too short to be an escape: the letter itself
        value += 'u';
        i += 2;
        continue;
      }
      std::uint32_t cp = hex4(body.substr(i + 2, 4));
      i += 6;
      // A high surrogate is joined only with a low one that follows at once; anything else
      // would compute a code point that no text can hold.
      if (cp >= 0xD800 && cp <= 0xDBFF && n - i >= 6 && body[i] == '\\' && body[i + 1] == 'u') {
        std::uint32_t low = hex4(body.substr(i + 2, 4));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
          i += 6;
        }
      }
      append_utf8(value, cp);
    } else {
      value += e;
      i += 2;
    }
  }
  return value;
}

}  // namespace deckrelay
