/*
 * Builds Spawns that run clockpipe against a simulated machine, and reads back the log its
 * simulated MIDI side writes. clockpipeOn sets the environment both ways of running share;
 * SimMachine::spawn then adjusts directory and time limit, while runClockpipe adds input and runs
 * at once.
 */
#include "sim_machine.h"

#include <sstream>
#include <thread>

namespace marquell::test {

const std::string& clockpipeProgram() {
  static const std::string path = CLOCKPIPE_BIN;
  return path;
}

Spawn clockpipeOn(const std::filesystem::path& machine, std::vector<std::string> args) {
  Spawn s;
  s.program = clockpipeProgram();
  s.args = std::move(args);
  // Sanitizer builds must report a refused allocation as the program does, not abort.
  s.env = {{"CLOCKPIPE_BACKEND", "sim"},
           {"CLOCKPIPE_SIM", machine.string()},
           {"ASAN_OPTIONS", "allocator_may_return_null=1"},
           {"TSAN_OPTIONS", "allocator_may_return_null=1"}};
  s.timeoutSeconds = 20;
  return s;
}

// Relies on dir being declared before description, since members are initialised in that order and
// the file needs its directory.
SimMachine::SimMachine(const std::string& json) : description(dir.write("machine.json", json)) {}

Spawn SimMachine::spawn(std::vector<std::string> args) const {
  Spawn s = clockpipeOn(description, std::move(args));
  s.cwd = dir.path().string();
  s.timeoutSeconds = 120;
  return s;
}

Outcome runClockpipe(const std::vector<std::string>& args, const std::filesystem::path& machine,
                     const std::string& input) {
  Spawn s = clockpipeOn(machine, args);
  // Written from the runner's feeder thread, so that a child that prints a lot while it reads
  // cannot block us.
  s.feed = [&input](int fd) { writeAll(fd, input.data(), input.size()); };
  return runProgram(s);
}

// Takes what follows the last tab; without a tab, npos + 1 wraps to 0 and the whole line is kept.
// A missing log gives no packets.
std::vector<std::string> loggedPackets(const std::filesystem::path& log) {
  std::vector<std::string> packets;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    packets.push_back(line.substr(line.rfind('\t') + 1));
  }
  return packets;
}

// Counts before looking at the clock, so records already present succeed even with a limit of
// zero.
bool waitForRecords(const std::filesystem::path& log, std::size_t records,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (loggedPackets(log).size() < records) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace marquell::test
