// The upload target's path encoding, byte by byte.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "document/upload.h"

namespace {

using deckrelay::percent_encode;

// Bytes are encoded one at a time, so the two UTF-8 bytes C3 A9 give %C3%A9. The slash stays, as
// it separates the parts of the path. The case with a zero byte passes its length explicitly,
// because a plain literal would end there and test an empty path.
TEST(PercentEncode, Table) {
  struct Case {
    std::string path;
    std::string encoded;
  } cases[] = {
      {"/Music/My Song \xC3\xA9.mp3", "/Music/My%20Song%20%C3%A9.mp3"},
      {"-._~/", "-._~/"},
      {"ABCXYZabcxyz0189", "ABCXYZabcxyz0189"},
      {"+%?&=#:", "%2B%25%3F%26%3D%23%3A"},
      {"a\tb\r\n\x7f", "a%09b%0D%0A%7F"},
      {std::string("\x00\x01", 2), "%00%01"},
      {"\x80\xFF", "%80%FF"},
      {"\xF0\x9F\x8E\xB5", "%F0%9F%8E%B5"},
      {"\\\"'()*!$,;@[]{}|^`<>", "%5C%22%27%28%29%2A%21%24%2C%3B%40%5B%5D%7B%7D%7C%5E%60%3C%3E"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.path), c.encoded) << c.path;
  }
}

TEST(PercentEncode, EveryByteOutsideTheKeptSetIsEncodedWhateverTheLocale) {
  // The host's locale must not change what counts as a letter or a digit.
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    std::setlocale(LC_ALL, locale);
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      // Searching a std::string does not match its terminator, so byte 0 counts as not kept and
      // must become %00.
      const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                        (b >= '0' && b <= '9') ||
                        std::string("-._~/").find(static_cast<char>(b)) != std::string::npos;
      // Room for the percent sign, two hex digits and the terminating zero.
      char expected[4];
      std::snprintf(expected, sizeof expected, "%%%02X", b);
      EXPECT_EQ(percent_encode(one), kept ? one : std::string(expected)) << locale << " " << b;
    }
  }
  std::setlocale(LC_ALL, "C");
}

}  // namespace
