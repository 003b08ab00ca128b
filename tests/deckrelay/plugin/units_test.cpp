// The pure pieces the document and the loop rest on, checked directly.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "document/deck_document.h"
#include "plugin/settings.h"
#include "plugin/want_request.h"

namespace {

using deckrelay::append_number;
using deckrelay::esc;
using deckrelay::want_request;

TEST(Esc, WritesEachByteByTheTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nfeed", R"("line\u000afeed")"},
      {"tab\there\rcr", R"("tab\u0009here\u000dcr")"},
      {std::string("nul\0one\x01us\x1f", 11), R"("nul\u0000one\u0001us\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xf0\x9f\x8e\xb5\""},
      {"\xff\x80", "\"\xff\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(esc(c.in), c.out) << c.in;
}

std::string number(double v) {
  std::string out;
  append_number(out, v);
  return out;
}

TEST(Number, PrintsSixDecimalsCutAt31AndNullWhenNotFinite) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0.000000"},
      {-0.0, "-0.000000"},
      {215.0, "215.000000"},
      {12.345, "12.345000"},
      {1.04, "1.040000"},
      {-1.5, "-1.500000"},
      {0.0000004, "0.000000"},
      {2.5e-7, "0.000000"},
      {123456789.123456789, "123456789.123457"},
      {1e25, "10000000000000000905969664.0000"},
      {-1e30, "-100000000000000001988462483865"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.out) << c.in;
}

TEST(Number, MatchesPrintfInTheCLocaleOverAWideRange) {
  // The C library is the reference for "%.6f" digits and rounding.
  double values[] = {1.0 / 3,   2.0 / 3,   0.1,
                     0.125,     0.0000015, 1e15 + 0.3,
                     9.9999995, 5e-324,    1.7976931348623157e308};
  for (double v : values) {
    for (double s : {v, -v}) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.6f", s);
      EXPECT_EQ(number(s), std::string(buf).substr(0, 31)) << s;
    }
  }
}

// A cut at 31 characters that lands right behind the integer digits would leave a bare "."
// (30 digits, or a minus sign and 29), which no JSON reader accepts; the integer stands alone
// then. Cuts that land anywhere else stay exactly the first 31 characters.
TEST(Number, ACutEndingInTheDecimalPointDropsIt) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      // 30 integer digits: the cut would end in "."
      {2e29, "199999999999999982866301714432"},
      {5.5e29, "549999999999999996862794825728"},
      {1.0000000000000001e29, "100000000000000009025336901632"},
      {9.999999999999999e29, "999999999999999879147136483328"},
      {-5e28, "-49999999999999995716575428608"},
      {-9.99e28, "-99900000000000005533058727936"},
      {-1e29, "-99999999999999991433150857216"},
      // one digit fewer or more: the cut keeps a decimal, or falls among the digits
      {1e29, "99999999999999991433150857216.0"},
      {-1e28, "-9999999999999999583119736832.0"},
      {1e30, "1000000000000000019884624838656"},
      {-1e30, "-100000000000000001988462483865"},
      {1e28, "9999999999999999583119736832.00"},
      {1e25, "10000000000000000905969664.0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.out) << c.in;
  // Every other value: the first 31 characters of the C library's print, byte for byte.
  for (double v = 1e20; v < 1e32; v *= 1.37) {
    for (double s : {v, -v}) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.6f", s);
      std::string cut = std::string(buf).substr(0, 31);
      if (cut.back() == '.') continue;
      EXPECT_EQ(number(s), cut) << s;
    }
  }
}

TEST(Number, KeepsTheDecimalPointUnderADecimalCommaLocale) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 missing";
  char check[16];
  std::snprintf(check, sizeof check, "%.1f", 1.5);
  EXPECT_STREQ(check, "1,5");  // the locale is really in force
  EXPECT_EQ(number(125.0), "125.000000");
  EXPECT_EQ(number(-0.25), "-0.250000");
  std::setlocale(LC_ALL, "C");
}

TEST(WantRequest, DecodesTheValueAfterTheKey) {
  struct Case {
    std::string body, path;
  } cases[] = {
      {R"({"want":"/Music/a.mp3"})", "/Music/a.mp3"},
      {R"({"status":"ok", "want" :  "/x.mp3", "want":"/y.mp3"})", "/x.mp3"},
      {R"(xx"want"yy:zz"/p")", "/p"},
      {R"({"want":"\/Music\/a.mp3"})", "/Music/a.mp3"},
      {R"({"want":"caf\u00e9.mp3"})", "caf\xc3\xa9.mp3"},
      {R"({"want":"caf\u00E9"})", "caf\xc3\xa9"},
      {R"({"want":"\ud83c\udfb5"})", "\xf0\x9f\x8e\xb5"},
      {R"({"want":"\uD83C\uDFB5x"})", "\xf0\x9f\x8e\xb5x"},
      {R"({"want":"\u20ac"})", "\xe2\x82\xac"},
      {R"({"want":"\u0041"})", "A"},
      {R"({"want":"\u00zz"})", std::string(1, '\0')},  // reading stops at the first non-digit
      {R"({"want":"\ud83c"})", "\xed\xa0\xbc"},        // a lone high surrogate stands alone
      {R"({"want":"\ud83cx"})", "\xed\xa0\xbcx"},
      {R"({"want":"\ud83c\u0041"})",
       "\xed\xa0\xbc"
       "A"},  // not a low surrogate: not joined
      {R"({"want":"a\"b\\c"})", "a\"b\\c"},
      {R"({"want":"\n\t\r\b\f\q"})", "\n\t\rbfq"},
      {R"({"want":"ab\u12)", "abu12"},     // too short for an escape: the letter u
      {R"({"want":"ab\u12"})", "ab\x12"},  // four characters follow, the quote among them
      {R"({"want":"/open/ended.mp3)", "/open/ended.mp3"},
      {"{\"want\":\"end\\", "end\\"},
      {R"({"want":""})", ""},
      {R"({"want":})", ""},
      {R"({"want"})", ""},
      {R"({"wanted":"/a"})", ""},
      {R"({want:"/a"})", ""},
      {"\"want", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(want_request(c.body), c.path) << c.body;
}

TEST(PortSetting, ReadsLikeAtoiAndFallsBackForUnusableValues) {
  struct Case {
    const char* in;
    int port;
  } cases[] = {
      {nullptr, 17080},  {"8080", 8080},
      {"8080abc", 8080}, {"  \t8080", 8080},
      {"+8080", 8080},   {"1", 1},
      {"65535", 65535},  {"", 17080},
      {"abc", 17080},    {"0", 17080},
      {"-8080", 17080},  {"65536", 17080},
      {"70000", 17080},  {"99999999999999999999", 17080},
      {" - 5", 17080},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deckrelay::port_setting(c.in), c.port) << (c.in ? c.in : "(unset)");
  }
}

TEST(MdnsHostSetting, TakesAnyTextAndFallsBackWhenUnsetOrEmpty) {
  struct Case {
    const char* in;
    const char* host;
  } cases[] = {
      {nullptr, "marquell.local"},
      {"", "marquell.local"},
      {"studio.local", "studio.local"},
      {" spaced ", " spaced "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deckrelay::mdns_host_setting(c.in), c.host) << (c.in ? c.in : "(unset)");
  }
}

}  // namespace
