// --help and --version, for a user in a terminal: they answer where no mode was chosen, and
// never displace a mode the application chose.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "sim_machine.h"

namespace {

using marquell::test::Outcome;
using marquell::test::runProgram;
using marquell::test::Spawn;

Outcome run(std::vector<std::string> args) {
  Spawn s;
  s.program = marquell::test::clockpipeProgram();
  s.args = std::move(args);
  s.env = {{"CLOCKPIPE_BACKEND", "sim"}, {"CLOCKPIPE_SIM", ""}};
  return runProgram(s);
}

TEST(Usage, HelpAndVersionAnswerOnStandardOutputWithStatus0) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("clockpipe " CLOCKPIPE_VERSION ": ", 0), 0u) << help.out;
  // Every mode, option, variable and status is told.
  for (const char* told :
       {"--device", "--channels", "--ring-ms", "--midi ", "--list ", "--list-kind", "--list-out",
        "--midi-list", "16-bit", "CLOCKPIPE_BACKEND", "CLOCKPIPE_SIM", "Exit status: 0",
        "1 after an error"}) {
    EXPECT_NE(help.out.find(told), std::string::npos) << told;
  }

  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "clockpipe " CLOCKPIPE_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

TEST(Usage, AModeTheApplicationChoseIsNeverDisplaced) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      // The listing of an empty machine.
      {{"--help", "--list"}, 0, "", ""},
      {{"--device", "Desk", "--channels", "1", "--version"},
       1,
       "",
       "clockpipe: no output device matching \"Desk\"\n"},
      // A value that happens to be the word is a value.
      {{"--device", "--help"}, 1, "", "clockpipe: --channels is required\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
}

}  // namespace
