// The built clockpipe on a simulated machine: the environment that picks the sim backend with
// a description file, and what its MIDI destinations log.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace marquell::test {

const std::string& clockpipeProgram();  // the built program's path

// A Spawn of clockpipe with `args` on the machine described by the file `machine`. Any
// backend choice inherited from the test's environment is overridden.
Spawn clockpipeOn(const std::filesystem::path& machine, std::vector<std::string> args);

// A machine described in a file of its own directory, which is also the program's working
// directory (captures with relative paths land there).
struct SimMachine {
  TempDir dir;
  std::filesystem::path description;
  explicit SimMachine(const std::string& json);
  Spawn spawn(std::vector<std::string> args) const;
  Outcome run(std::vector<std::string> args) const { return runProgram(spawn(std::move(args))); }
};

// One whole run: `input` written, standard input closed, everything collected.
Outcome runClockpipe(const std::vector<std::string>& args, const std::filesystem::path& machine,
                     const std::string& input = "");

// The bytes column of every record of a sim MIDI log, in order ("90 3c 7f").
std::vector<std::string> loggedPackets(const std::filesystem::path& log);

// Waits until `log` holds at least `records` records; false on time-out.
bool waitForRecords(const std::filesystem::path& log, std::size_t records,
                    std::chrono::milliseconds limit);

}  // namespace marquell::test
