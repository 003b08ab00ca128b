// The four listings of the built program on one described machine, and the listing flags
// among other arguments.
#include <gtest/gtest.h>

#include "sim_machine.h"
#include "temp_dir.h"

namespace clockpipe::test {

using namespace marquell::test;
namespace {

const std::filesystem::path kMachine = FIXTURES "/listing_machine.json";

struct ListingCase {
  std::vector<std::string> args;
  std::string out;
};

void PrintTo(const ListingCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

class Listing : public testing::TestWithParam<ListingCase> {};

TEST_P(Listing, PrintsExactlyTheseLines) {
  const ListingCase& c = GetParam();
  const Outcome run = runClockpipe(c.args, kMachine, "ignored input\n");
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// Left out: the microphone (no output channels) and the device whose configuration can no
// longer be read. Tabs in names become spaces; a name that can't be read leaves the line
// ending in a tab; rates are cut toward zero, and one beyond any integer prints as 0.
const std::string kList =
    "10\t48000\tStudio Out\n"
    "2\t44100\tDesk Speakers\n"
    "4\t44100\tFlaky Interface B\n"
    "6\t0\t\n"
    "1\t16000\t\n"
    "2\t0\tHeadphones\n"
    "4\t44100\tAuto Aggregate\n"
    "1\t22050\tOdd Transport\n";

const std::string kListKind =
    "10\t48000\tusb\tStudio Out\n"
    "2\t44100\tbuiltin\tDesk Speakers\n"
    "4\t44100\tfirewire\tFlaky Interface B\n"
    "6\t0\tother\t\n"
    "1\t16000\tbluetooth\t\n"
    "2\t0\tbluetooth\tHeadphones\n"
    "4\t44100\taggregate\tAuto Aggregate\n"
    "1\t22050\tother\tOdd Transport\n";

// Latency: device + safety offset + buffer + first output stream only.
const std::string kListOut =
    "0\t10\t48000\tusb\t566\tStudio Out\n"
    "1\t2\t44100\tbuiltin\t542\tDesk Speakers\n"
    "0\t4\t44100\tfirewire\t256\tFlaky Interface B\n"
    "0\t6\t0\tother\t0\t\n"
    "0\t1\t16000\tbluetooth\t128\t\n"
    "0\t2\t0\tbluetooth\t128\tHeadphones\n"
    "0\t4\t44100\taggregate\t64\tAuto Aggregate\n"
    "0\t1\t22050\tother\t35\tOdd Transport\n";

// Empty and unreadable names are left out; a tab stays a tab; offline ones are listed.
const std::string kMidiList = "Loop Bus 1\nTab\tKept\nTimecode Out\n";

INSTANTIATE_TEST_SUITE_P(
    Golden, Listing,
    testing::Values(ListingCase{{"--list"}, kList}, ListingCase{{"--list-kind"}, kListKind},
                    ListingCase{{"--list-out"}, kListOut}, ListingCase{{"--midi-list"}, kMidiList},
                    // A listing flag counts wherever it stands, the first in this order wins:
                    // --list, --list-kind, --list-out, --midi-list.
                    ListingCase{{"--device", "--list"}, kList},
                    ListingCase{{"--midi-list", "--list"}, kList},
                    ListingCase{{"--midi-list", "--list-out", "--list-kind"}, kListKind},
                    ListingCase{{"--midi", "Loop", "--device", "x", "--list-out"}, kListOut},
                    ListingCase{{"--midi", "--midi-list"}, kMidiList},
                    ListingCase{{"--device", "x", "--channels", "1", "--list"}, kList}));

TEST(Listing, MachinesWithNothingToListPrintNothing) {
  TempDir dir;
  for (
      const char* machine :
      {"{}", R"({"audio": {"devices": [{"name": "Mic", "input_streams": [{"channels": 2}]}]}})",
       R"({"audio": {"fail": {"dev#": "data"}, "devices": [{"output_streams": [{"channels": 2}]}]}})",
       R"({"midi": {"destinations": [{"name": ""}, {}]}})"}) {
    const auto path = dir.write("machine.json", machine);
    for (const char* flag : {"--list", "--list-kind", "--list-out", "--midi-list"}) {
      const Outcome run = runClockpipe({flag}, path);
      EXPECT_EQ(run.out, "") << flag << " on " << machine;
      EXPECT_EQ(run.err, "") << flag << " on " << machine;
      EXPECT_EQ(run.status, 0) << flag << " on " << machine;
    }
  }
}

TEST(Listing, NoDeviceIsMarkedWhenTheDefaultCannotBeRead) {
  TempDir dir;
  const auto path = dir.write("machine.json", R"({"audio": {
      "fail": {"dOut": "data"}, "default_output": 40,
      "devices": [{"id": 40, "name": "A", "transport": "bltn", "rate": 44100, "buffer_frames": 512,
                   "output_streams": [{"channels": 2}]}]}})");
  const Outcome run = runClockpipe({"--list-out"}, path);
  EXPECT_EQ(run.out, "0\t2\t44100\tbuiltin\t512\tA\n");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace clockpipe::test
