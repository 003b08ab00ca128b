#include "midi/hex_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace clockpipe {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every line the parser hands over, as (count, the bytes it stored).
struct Lines {
  std::vector<std::size_t> counts;
  std::vector<Bytes> stored;
};

// Feeds `input` in pieces of `piece` bytes (0: all at once), then ends the input.
Lines parse(const std::string& input, std::size_t piece = 0, std::size_t capacity = 1024) {
  std::vector<std::uint8_t> store(capacity);
  HexLineParser parser(store.data(), capacity);
  Lines lines;
  const auto onLine = [&](std::size_t count) {
    lines.counts.push_back(count);
    lines.stored.emplace_back(store.begin(), store.begin() + std::min(count, capacity));
  };
  if (piece == 0) piece = input.size() + 1;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    // Each piece in a block of its own size, so a read past its end is caught by ASan.
    const std::size_t n = std::min(piece, input.size() - at);
    const std::unique_ptr<char[]> block(new char[n]);
    std::copy_n(input.data() + at, n, block.get());
    parser.feed(block.get(), n, onLine);
  }
  parser.finish(onLine);
  return lines;
}

struct TokenCase {
  const char* line;  // without its line feed
  Bytes bytes;
};

class OneLine : public testing::TestWithParam<TokenCase> {};

TEST_P(OneLine, GivesTheBytesOfItsValidTokens) {
  const TokenCase& c = GetParam();
  const Lines whole = parse(std::string(c.line) + "\n");
  ASSERT_EQ(whole.counts.size(), 1u);
  EXPECT_EQ(whole.counts[0], c.bytes.size());
  EXPECT_EQ(whole.stored[0], c.bytes);
  // However the pipe cuts the input, the line reads the same.
  for (std::size_t piece : {1, 2, 3}) {
    const Lines cut = parse(std::string(c.line) + "\n", piece);
    ASSERT_EQ(cut.stored.size(), 1u) << "pieces of " << piece;
    EXPECT_EQ(cut.stored[0], c.bytes) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, OneLine,
    testing::Values(TokenCase{"f8", {0xF8}},
                    TokenCase{"F0 7F 7F 01 01 00 00 00 00 F7",
                              {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0, 0, 0, 0, 0xF7}},
                    TokenCase{"  90   3C 7F  ", {0x90, 0x3C, 0x7F}},
                    TokenCase{"0x90 3c", {0x3C}},                     // a 0x prefix is not hex
                    TokenCase{"90,3c", {}}, TokenCase{"90\t3c", {}},  // a tab does not separate
                    TokenCase{"+7f -0 100 -1 FF", {0x7F, 0x00, 0xFF}},
                    TokenCase{"-00 -000000 +0 +00ff", {0, 0, 0, 0xFF}},
                    TokenCase{"- + +- -+1 1+ 7-", {}},  // signs alone, twice or inside
                    TokenCase{"aB Cd eF", {0xAB, 0xCD, 0xEF}},
                    TokenCase{"000000000000000000000000000000000001 0000ff 00100", {0x01, 0xFF}},
                    TokenCase{"fffffffffffffffffffffffffffff 1", {0x01}},  // no overflow
                    TokenCase{"g1 1g 0f", {0x0F}},
                    TokenCase{"7f\xc2\xa0"
                              "01 02",
                              {0x02}},  // a no-break space is not a space
                    TokenCase{"", {}}, TokenCase{"     ", {}}));

TEST(HexLines, CarriageReturnIsDroppedOnlyRightBeforeTheLineFeed) {
  const Lines lines = parse("f8\r\n7f\r01\n7f \r 01\n01\r\r\n");
  ASSERT_EQ(lines.stored.size(), 4u);
  EXPECT_EQ(lines.stored[0], Bytes{0xF8});
  EXPECT_EQ(lines.stored[1], Bytes{});  // 7f<CR>01 is one token, not a byte
  EXPECT_EQ(lines.stored[2], (Bytes{0x7F, 0x01}));
  EXPECT_EQ(lines.stored[3], Bytes{});  // only the last CR goes
}

TEST(HexLines, EveryLineFeedEndsOneLineAndTheLastLineNeedsNone) {
  const Lines lines = parse("01\n\n  \n02 03\n04\r");
  EXPECT_EQ(lines.counts, (std::vector<std::size_t>{1, 0, 0, 2}));  // 04<CR> at the end: no byte

  const Lines last = parse("01\n02 03");
  ASSERT_EQ(last.stored.size(), 2u);
  EXPECT_EQ(last.stored[1], (Bytes{0x02, 0x03}));

  EXPECT_TRUE(parse("").counts.empty());
  EXPECT_EQ(parse("01\n").counts.size(), 1u);  // nothing after the last line feed: no extra line
}

TEST(HexLines, CountsEveryByteButStoresOnlyWhatFits) {
  std::string line;
  for (int i = 0; i < 300; ++i) line += (i % 2 == 0 ? "7f " : "01 ");
  const Lines lines = parse(line + "\n", 7, 256);
  ASSERT_EQ(lines.counts.size(), 1u);
  EXPECT_EQ(lines.counts[0], 300u);
  ASSERT_EQ(lines.stored[0].size(), 256u);
  EXPECT_EQ(lines.stored[0][254], 0x7F);
  EXPECT_EQ(lines.stored[0][255], 0x01);
}

// Whole lines are read token by token and lines cut by the pipe byte by byte; both ways must
// agree on every input, also where a cut falls inside a token, a sign or a CR LF pair.
TEST(HexLines, AnyCutOfTheInputReadsTheSame) {
  const std::string alphabet = "0123456789abcdefABCDEFg+-  \r\n\tx";
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    const std::size_t length = random() % 120;
    for (std::size_t k = 0; k < length; ++k) input += alphabet[random() % alphabet.size()];
    const Lines whole = parse(input, 0, 8);
    for (std::size_t piece : {1, 2, 5, 13}) {
      const Lines cut = parse(input, piece, 8);
      ASSERT_EQ(cut.counts, whole.counts)
          << testing::PrintToString(input) << " in pieces of " << piece;
      ASSERT_EQ(cut.stored, whole.stored)
          << testing::PrintToString(input) << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace clockpipe
