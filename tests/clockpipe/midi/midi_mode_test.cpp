// The MIDI mode end to end: the built program on a simulated machine whose destinations log
// every packet they receive.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sim_machine.h"
#include "temp_dir.h"

namespace clockpipe::test {

using namespace marquell::test;
namespace {

using namespace std::chrono_literals;

// Replaces every @NAME@ in a machine description with the path of file NAME in `dir`.
std::string withPaths(std::string text, const TempDir& dir) {
  // Markers must come in pairs, since each `@` is matched with the next one. For `@d.log@` at
  // position 0, `end` is 6, `substr(1, 5)` gives `d.log`, and the 7 characters from 0 to 6 are
  // replaced by the path.
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    const std::size_t end = text.find('@', at + 1);
    const std::string path = (dir.path() / text.substr(at + 1, end - at - 1)).string();
    text.replace(at, end - at + 1, path);
    // Going on behind the inserted path keeps an `@` in the directory's own name from being read
    // as the start of another marker.
    at += path.size();
  }
  return text;
}

// One run of the program: the machine, arguments and input that go in, and the exact output, exit
// status and packets that must come out. Each field is compared whole, so an extra line or packet
// fails the case too.
struct RunCase {
  const char* why;
  const char* machine;  // JSON; @file@ stands for a file in the test's directory
  std::vector<std::string> args;
  std::string input;
  std::string out;
  std::string err;
  int status;
  std::vector<std::string> logged;  // packets in @d.log@, in order
};

// GoogleTest finds this by argument type and names a failing case by its reason, not by a dump of
// its bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.why;
}

class MidiRun : public testing::TestWithParam<RunCase> {};

// Each case gets a directory of its own, so a log never holds packets from another case. The
// machine can only be written once that directory exists, because its log paths point into it.
TEST_P(MidiRun, WritesTheLinesAndSendsThePackets) {
  const RunCase& c = GetParam();
  TempDir dir;
  const auto machine = dir.write("machine.json", withPaths(c.machine, dir));
  const Outcome run = runClockpipe(c.args, machine, c.input);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
  // The log is read after the program has ended, so no packet can still be on its way. Some cases,
  // such as the machine `{}`, name no log at all; loggedPackets must then give an empty list.
  EXPECT_EQ(loggedPackets(dir.path() / "d.log"), c.logged);
}

// An online destination with no failure set, shared by the cases that vary only the arguments or
// the input.
const char* const kOneDest = R"({"midi": {"destinations": [{"name": "Desk", "log": "@d.log@"}]}})";

// A line of n byte tokens in which the first 256 are 7f and the rest 01, so that a byte from
// beyond the limit would show in the log. `tokens(300)` holds 256 times 7f and 44 times 01.
std::string tokens(int n) {
  std::string line;
  for (int i = 0; i < n; ++i) line += (i < 256 ? "7f " : "01 ");
  return line + "\n";
}

// The expected log text of a packet of n equal bytes, with a space between bytes and none at the
// end: `bytes(3, "7f")` is `7f 7f 7f`.
std::string bytes(int n, const char* hex) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i > 0 ? " " : "") + std::string(hex);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Sending, MidiRun,
    testing::Values(
        RunCase{"every line with a byte is one packet, in order",
                kOneDest,
                {"--midi", "Desk"},
                "f8\nF0 7F 7F 01 01 00 00 00 00 F7\n  90   3C 7F  \n0x90 3c\n90,3c\n90\t3c\n"
                "+7f -0 100 -1 FF\n\n   \n",
                "ok Desk\n",
                "",
                0,
                {"f8", "f0 7f 7f 01 01 00 00 00 00 f7", "90 3c 7f", "3c", "7f 00 ff"}},
        RunCase{"CR LF line ends, and a last line without a line feed",
                kOneDest,
                {"--midi", "Desk"},
                "90 3c 7f\r\n80 3c 00",
                "ok Desk\n",
                "",
                0,
                {"90 3c 7f", "80 3c 00"}},
        RunCase{"only the first 256 bytes of a line go out",
                kOneDest,
                {"--midi", "Desk"},
                tokens(300) + tokens(1500),
                "ok Desk\n",
                "",
                0,
                {bytes(256, "7f"), bytes(256, "7f")}},
        RunCase{
            "no input: ready, then done", kOneDest, {"--midi", "Desk"}, "", "ok Desk\n", "", 0, {}},
        RunCase{"the ok line carries the destination's own name",
                kOneDest,
                {"--midi", "dESK"},
                "01\n",
                "ok Desk\n",
                "",
                0,
                {"01"}},
        RunCase{"exact match beats an earlier containing one",
                R"({"midi": {"destinations": [{"name": "Bus 10", "log": "@other.log@"},
                                               {"name": "bus 1", "log": "@d.log@"}]}})",
                {"--midi", "BUS 1"},
                "f8\n",
                "ok bus 1\n",
                "",
                0,
                {"f8"}},
        RunCase{"containment when nothing matches exactly",
                R"({"midi": {"destinations": [{"name": "Loop Bus 1", "log": "@other.log@"},
                                               {"name": "Timecode Out", "log": "@d.log@"}]}})",
                {"--midi", "code"},
                "f8\n",
                "ok Timecode Out\n",
                "",
                0,
                {"f8"}},
        RunCase{"a capital sigma that ends a word matches its final form",
                R"({"midi": {"destinations": [{"name": "ΑΣ Ärger", "log": "@d.log@"}]}})",
                {"--midi", "ας ärger"},
                "f8\n",
                "ok ΑΣ Ärger\n",
                "",
                0,
                {"f8"}},
        RunCase{
            "an unreadable and an empty name are chosen by an empty request only",
            R"({"midi": {"destinations": [{"name": "Desk"}, {"log": "@d.log@"}, {"name": ""}]}})",
            {"--midi", ""},
            "01\n",
            "ok \n",
            "",
            0,
            {"01"}},
        RunCase{"--midi without a value does not choose the MIDI mode",
                kOneDest,
                {"--midi"},
                "",
                "",
                "clockpipe: --device is required\n",
                1,
                {}}));

// Where a failure is reported depends on when it happens. Before the ok line it goes to stderr
// with the program's name and stdout stays empty; after it, an err line follows on stdout and
// stderr stays empty. The destination's state matters only once a line has bytes: with
// offline_after 2, 01 and 02 arrive, the blank lines pass, 03 ends the run and 04 is not sent. For
// the same reason the offline destination that gets only blank or invalid lines still ends with
// status 0.
INSTANTIATE_TEST_SUITE_P(
    Failures, MidiRun,
    testing::Values(
        RunCase{"no destinations at all",
                "{}",
                {"--midi", "Desk"},
                "f8\n",
                "",
                "clockpipe: no MIDI destination matching \"Desk\"\n",
                1,
                {}},
        RunCase{"no destination matches, the name is quoted as typed",
                kOneDest,
                {"--midi", "Studio \"B\""},
                "f8\n",
                "",
                "clockpipe: no MIDI destination matching \"Studio \"B\"\"\n",
                1,
                {}},
        RunCase{"an empty request finds no named destination",
                kOneDest,
                {"--midi", ""},
                "",
                "",
                "clockpipe: no MIDI destination matching \"\"\n",
                1,
                {}},
        RunCase{"the client is refused",
                R"({"midi": {"client_status": -10830,
                             "destinations": [{"name": "Desk", "log": "@d.log@"}]}})",
                {"--midi", "Desk"},
                "f8\n",
                "",
                "clockpipe: no MIDI client\n",
                1,
                {}},
        RunCase{"the port is refused",
                R"({"midi": {"port_status": -10831,
                             "destinations": [{"name": "Desk", "log": "@d.log@"}]}})",
                {"--midi", "Desk"},
                "f8\n",
                "",
                "clockpipe: no MIDI port\n",
                1,
                {}},
        RunCase{
            "offline from the start",
            R"({"midi": {"destinations": [{"name": "Desk", "offline": true, "log": "@d.log@"}]}})",
            {"--midi", "desk"},
            "f8\n",
            "ok Desk\nerr Desk is gone (unplugged?)\n",
            "",
            1,
            {}},
        RunCase{
            "lines without bytes do not look at the destination",
            R"({"midi": {"destinations": [{"name": "Desk", "offline": true, "log": "@d.log@"}]}})",
            {"--midi", "Desk"},
            "\n   \nzz\n",
            "ok Desk\n",
            "",
            0,
            {}},
        RunCase{
            "unplugged after two packets, empty lines in between notice nothing",
            R"({"midi": {"destinations": [{"name": "Desk", "offline_after": 2, "log": "@d.log@"}]}})",
            {"--midi", "Desk"},
            "01\n02\n\n  \n03\n04\n",
            "ok Desk\nerr Desk is gone (unplugged?)\n",
            "",
            1,
            {"01", "02"}},
        RunCase{
            "the offline state cannot be read",
            R"({"midi": {"destinations": [{"name": "Desk", "offline_status": -10835, "log": "@d.log@"}]}})",
            {"--midi", "Desk"},
            "01\n",
            "ok Desk\nerr Desk is gone (unplugged?)\n",
            "",
            1,
            {}},
        RunCase{
            "the third send fails",
            R"({"midi": {"destinations": [{"name": "Desk", "fail_after": 2, "send_status": -10838,
                                               "log": "@d.log@"}]}})",
            {"--midi", "Desk"},
            "01\n02\n03\n04\n",
            "ok Desk\nerr MIDISend to Desk failed (-10838)\n",
            "",
            1,
            {"01", "02"}},
        RunCase{
            "a positive send status is printed as it is",
            R"({"midi": {"destinations": [{"name": "Desk", "send_status": 7, "log": "@d.log@"}]}})",
            {"--midi", "Desk"},
            "01\n",
            "ok Desk\nerr MIDISend to Desk failed (7)\n",
            "",
            1,
            {}}));

// The input stays open through all three lines, so a program that collected its input up to the
// end, or held a line back in a buffer, would time out here.
TEST(MidiImmediacy, ALineReachesTheDestinationWhileTheInputStaysOpen) {
  TempDir dir;
  const auto machine = dir.write("machine.json", withPaths(kOneDest, dir));
  Child child(clockpipeOn(machine, {"--midi", "Desk"}));
  child.write("f8\n");
  // Waiting for a record count, with a limit of 10 seconds, avoids guessing how long delivery
  // takes. The counts are totals for the log, hence 1, 2 and 3.
  ASSERT_TRUE(waitForRecords(dir.path() / "d.log", 1, 10s)) << "the line did not go out";
  EXPECT_TRUE(child.running());
  child.write("90 3c 7f\n");
  ASSERT_TRUE(waitForRecords(dir.path() / "d.log", 2, 10s));
  // A line cut in two by the pipe goes out once it is whole.
  child.write("80 3c");
  // The pause makes it likely that the program reads the first half on its own; written back to
  // back, both halves could arrive in one read.
  std::this_thread::sleep_for(50ms);
  child.write(" 00\n");
  ASSERT_TRUE(waitForRecords(dir.path() / "d.log", 3, 10s));
  EXPECT_TRUE(child.running());

  const Outcome run = child.finish();
  EXPECT_EQ(run.out, "ok Desk\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(loggedPackets(dir.path() / "d.log"),
            (std::vector<std::string>{"f8", "90 3c 7f", "80 3c 00"}));
}

// A read from an empty non-blocking pipe fails with EAGAIN while a writer is still there, and
// returns 0 only at the real end. A program that treats both alike would quit before the first
// line.
TEST(MidiImmediacy, ANonBlockingPipeWithNothingInItHasNotEnded) {
  TempDir dir;
  const auto machine = dir.write("machine.json", withPaths(kOneDest, dir));
  Spawn spawn = clockpipeOn(machine, {"--midi", "Desk"});
  // This has to be set before the Child is made from the description.
  spawn.nonBlockingInput = true;
  Child child(spawn);
  // The ok line shows that the program has started and found its destination; the pause after it
  // then gives it time to meet the empty pipe.
  EXPECT_EQ(child.readLine(10s), "ok Desk");
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(child.running()) << "an empty pipe was taken for the end of the input";
  // Being alive is not enough: input that comes after the empty reads must still be sent.
  child.write("f8\n");
  ASSERT_TRUE(waitForRecords(dir.path() / "d.log", 1, 10s));
  const Outcome run = child.finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(loggedPackets(dir.path() / "d.log"), std::vector<std::string>{"f8"});
}

// If the line were held in an output buffer until the input came or ended, both sides would wait
// for each other. The time limit turns that into a failure.
TEST(MidiImmediacy, TheOkLineComesBeforeAnyInput) {
  TempDir dir;
  const auto machine = dir.write("machine.json", withPaths(kOneDest, dir));
  Child child(clockpipeOn(machine, {"--midi", "Desk"}));
  // Nothing has been written; the application waits for this line before it sends.
  EXPECT_EQ(child.readLine(10s), "ok Desk");
  EXPECT_EQ(child.finish().status, 0);
}

TEST(MidiLog, RecordsTheClientThePortAndTheArrivalTime) {
  TempDir dir;
  const auto machine = dir.write("machine.json", withPaths(kOneDest, dir));
  // The two readings enclose the whole run, so the arrival time must lie between them. The second
  // is taken only after runClockpipe has returned.
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  ASSERT_EQ(runClockpipe({"--midi", "Desk"}, machine, "f8\n").status, 0);
  const auto after = std::chrono::steady_clock::now().time_since_epoch();
  const std::string record = readFile(dir.path() / "d.log");
  // A record is the time, the client, the port and the bytes, separated by tabs, so everything
  // before the first tab is the time in nanoseconds.
  const std::size_t tab = record.find('\t');
  ASSERT_NE(tab, std::string::npos);
  // The comparison runs to the end of the file, so it also shows that one line of input left
  // exactly one record.
  EXPECT_EQ(record.substr(tab), "\tMARQUELL\ttimecode\tf8\n");
  // The time is the shared monotonic clock, the one steady_clock reads here.
  const auto arrived = std::chrono::nanoseconds(std::stoll(record.substr(0, tab)));
  EXPECT_GE(arrived, before);
  EXPECT_LE(arrived, after);
}

}  // namespace
}  // namespace clockpipe::test
