/*
 * Runs clockpipe with --midi-list on small simulated machines and checks the names it prints, one
 * to a line.
 */
#include <gtest/gtest.h>

#include "child_process.h"

namespace clockpipe::test {
namespace {

TEST(MidiList, PrintsEveryNamedDestinationAsItIs) {
  TempDir dir;
  // The empty, absent and null names are skipped, while the offline destination is still listed.
  const auto machine = dir.write("machine.json", R"({"midi": {"destinations": [
      {"name": "Loop Bus 1"}, {"name": ""}, {}, {"name": null},
      {"name": "Tab\there"}, {"name": "Timecode Out", "offline": true}]}})");
  const Finished run = runClockpipe({"--midi-list"}, machine);
  EXPECT_EQ(run.out, "Loop Bus 1\nTab\there\nTimecode Out\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST(MidiList, NoDestinationsPrintNothing) {
  TempDir dir;
  const auto machine = dir.write("machine.json", "{}");
  // A --midi name that no destination matches causes no error here.
  const Finished run = runClockpipe({"--midi-list", "--midi", "x"}, machine);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace clockpipe::test
