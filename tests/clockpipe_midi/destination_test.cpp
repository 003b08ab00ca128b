/*
 * Checks which destination chooseDestination picks for a requested name, and how lowerCased maps
 * UTF-8 text. Each row of the table becomes its own test, and the expected result is an index into
 * names, or nullopt when nothing fits. The rows settle the order of the rules: an exact match
 * ignoring case wins over containment, and the first match wins within each.
 */
#include "midi/destination.h"
#include "playback/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clockpipe {
namespace {

struct ChoiceCase {
  const char* why;
  std::vector<std::string> names;
  const char* requested;
  std::optional<std::size_t> chosen;
};

class Choice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, PicksTheDestination) {
  const ChoiceCase& c = GetParam();
  const auto chosen =
      chooseDestination(c.requested, c.names.size(), [&](std::size_t i) { return c.names[i]; });
  EXPECT_EQ(chosen, c.chosen) << c.why;
}

// In the first row "Bus 10" contains "bus 1", yet index 1 is expected because that name matches
// whole. An empty request may match only an empty name, although a plain substring search would
// find it in every name.
INSTANTIATE_TEST_SUITE_P(
    Destinations, Choice,
    testing::Values(
        ChoiceCase{"exact pass before containment", {"Bus 10", "bus 1"}, "BUS 1", 1},
        ChoiceCase{"containment when nothing is exact", {"Loop Bus 1", "Timecode Out"}, "code", 1},
        ChoiceCase{"first exact match", {"Out", "OUT", "out"}, "oUt", 0},
        ChoiceCase{"first containing match", {"A Out 1", "B Out 2"}, "out", 0},
        ChoiceCase{"no destinations", {}, "anything", std::nullopt},
        ChoiceCase{"no destinations, empty request", {}, "", std::nullopt},
        ChoiceCase{"nothing contains it", {"Bus 1"}, "Bus 2", std::nullopt},
        ChoiceCase{"request longer than the name", {"Bus"}, "Bus 1", std::nullopt},
        ChoiceCase{"empty request meets an empty name", {"Bus", ""}, "", 1},
        ChoiceCase{"empty request is contained in no name", {"Bus", "Out"}, "", std::nullopt},
        ChoiceCase{"non-ASCII letters compare without case",
                   {"Bus 1", "\xC3\x84ussere Uhr"},  // Äussere Uhr
                   "\xC3\xA4USSERE",                 // äUSSERE
                   1},
        ChoiceCase{"Cyrillic",
                   {"\xD0\x9C\xD0\x98\xD0\x94\xD0\x98"},
                   "\xD0\xBC\xD0\xB8\xD0\xB4\xD0\xB8",
                   0}));

// The split literals below stop \xFF from taking the B as a further hex digit. The closing \xC3 is
// a lead byte with nothing after it.
TEST(LowerCased, MapsLettersAndKeepsEverythingElse) {
  EXPECT_EQ(lowerCased("Timecode OUT 1/2 [A-Z]"), "timecode out 1/2 [a-z]");
  EXPECT_EQ(lowerCased("\xC3\x89TAGE \xC3\x97 \xC3\x9F"),
            "\xC3\xA9tage \xC3\x97 \xC3\x9F");                   // É × ß
  EXPECT_EQ(lowerCased("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ
  EXPECT_EQ(lowerCased("\xC5\xB9\xC5\xBB"), "\xC5\xBA\xC5\xBC");  // ŹŻ
  // Two bytes become three: i followed by a combining dot above.
  EXPECT_EQ(lowerCased("\xC4\xB0"), "i\xCC\x87");                 // capital I with dot
  // Bytes that are not UTF-8 pass through, letters around them are still lowered.
  EXPECT_EQ(lowerCased("A\xFF"
                      "B\xC3"),
            "a\xFF"
            "b\xC3");
}

}  // namespace
}  // namespace clockpipe
