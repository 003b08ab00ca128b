// Choosing by name: MIDI destinations, and output devices with the other empty-request rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace clockpipe {
namespace {

// Checks how a requested name picks an entry from a list, and the lower-casing that lets names
// match regardless of case. Each row of the table gives the names, the request and the rule for an
// empty request, and a single parameterized test compares the index chosen. The two constants
// stand for the two callers' rules, which differ only when the request is empty and no name is.
// The lower-casing is then tested directly, byte by byte.
constexpr EmptyRequest kMidi = EmptyRequest::ContainedInNoName;
constexpr EmptyRequest kDevice = EmptyRequest::ContainedInEveryName;

struct ChoiceCase {
  const char* why;
  std::vector<std::string> names;
  const char* requested;
  EmptyRequest empty;
  // Index into names, or nullopt when nothing is chosen.
  std::optional<std::size_t> chosen;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChoiceCase; without it a failing case would be printed as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.why;
}

class Choice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, PicksTheName) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(chooseByName(c.requested, c.names, c.empty), c.chosen) << c.why;
}

// In the first row containment alone would choose 0, since "bus 10" contains "bus 1"; the exact
// pass over the whole list comes first and gives 1. For the same reason an empty request picks an
// empty name at index 1 under both rules, even where it would be contained in "Bus" at index 0.
INSTANTIATE_TEST_SUITE_P(
    Names, Choice,
    testing::Values(
        ChoiceCase{"exact pass before containment", {"Bus 10", "bus 1"}, "BUS 1", kMidi, 1},
        ChoiceCase{
            "exact pass before containment, devices", {"Studio Out", "Out"}, "out", kDevice, 1},
        ChoiceCase{
            "containment when nothing is exact", {"Loop Bus 1", "Timecode Out"}, "code", kMidi, 1},
        ChoiceCase{"first exact match", {"Out", "OUT", "out"}, "oUt", kMidi, 0},
        ChoiceCase{"first containing match", {"A Out 1", "B Out 2"}, "out", kDevice, 0},
        ChoiceCase{"no names", {}, "anything", kDevice, std::nullopt},
        ChoiceCase{"no names, empty request", {}, "", kMidi, std::nullopt},
        ChoiceCase{"no names, empty request, devices", {}, "", kDevice, std::nullopt},
        ChoiceCase{"nothing contains it", {"Bus 1"}, "Bus 2", kMidi, std::nullopt},
        ChoiceCase{"request longer than the name", {"Bus"}, "Bus 1", kDevice, std::nullopt},
        ChoiceCase{"empty request meets an empty name", {"Bus", ""}, "", kMidi, 1},
        ChoiceCase{"empty request meets an empty name, devices", {"Bus", ""}, "", kDevice, 1},
        ChoiceCase{
            "empty request is contained in no name", {"Bus", "Out"}, "", kMidi, std::nullopt},
        ChoiceCase{"empty request is contained in every name", {"Bus", "Out"}, "", kDevice, 0},
        ChoiceCase{"non-ASCII letters compare without case",
                   {"Bus 1", "\xC3\x84ussere Uhr"},  // Äussere Uhr
                   "\xC3\xA4USSERE",                 // äUSSERE
                   kMidi,
                   1},
        ChoiceCase{"Cyrillic",
                   {"\xD0\x9C\xD0\x98\xD0\x94\xD0\x98"},
                   "\xD0\xBC\xD0\xB8\xD0\xB4\xD0\xB8",
                   kMidi,
                   0},
        // A capital sigma at the end of a word lowers to the final form the user types.
        ChoiceCase{"final sigma", {"Bus", "ΑΣ Ärger"}, "ας ärger", kMidi, 1},
        ChoiceCase{"final sigma, devices", {"ΑΣ Ärger"}, "ΑΣ ÄRGER", kDevice, 0}));

TEST(LowerCased, MapsLettersAndKeepsEverythingElse) {
  EXPECT_EQ(lowerCased("Timecode OUT 1/2 [A-Z]"), "timecode out 1/2 [a-z]");
  // É becomes é by adding 0x20 to its second byte, but the same step would turn × into ÷ and ß
  // into ÿ, so those two must stay as they are.
  EXPECT_EQ(lowerCased("\xC3\x89TAGE \xC3\x97 \xC3\x9F"),
            "\xC3\xA9tage \xC3\x97 \xC3\x9F");                    // É × ß
  // This sigma begins the word, so it takes the ordinary small form and not the final one; the
  // lead byte changes as well, from CE to CF.
  EXPECT_EQ(lowerCased("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ
  // These capitals have odd code points (U+0179 and U+017B), while many of their neighbours in the
  // block have even ones, so a single parity rule would miss them.
  EXPECT_EQ(lowerCased("\xC5\xB9\xC5\xBB"), "\xC5\xBA\xC5\xBC");  // ŹŻ
  // Two bytes become three, an i and a combining dot, so the result can be longer than the input.
  EXPECT_EQ(lowerCased("\xC4\xB0"), "i\xCC\x87");                 // capital I with dot
  // Bytes that are not UTF-8 pass through, letters around them are still lowered.
  EXPECT_EQ(lowerCased("A\xFF"
                       "B\xC3"),
            "a\xFF"
            "b\xC3");
}

}  // namespace
}  // namespace clockpipe
