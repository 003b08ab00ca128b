// The skeleton backend answers every call as a system that is not there, so the program it
// runs is an empty machine: every listing prints nothing and ends with status 0.
#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "sim_machine.h"

namespace marquell::test {
namespace {

TEST(SkeletonBackend, EveryListingIsEmpty) {
  for (const char* flag : {"--list", "--list-kind", "--list-out", "--midi-list"}) {
    SCOPED_TRACE(flag);
    Spawn spawn;
    spawn.program = clockpipeProgram();
    spawn.args = {flag};
    spawn.env = {{"CLOCKPIPE_BACKEND", "skeleton"}};
    const Outcome run = runProgram(spawn);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace marquell::test
