// Runs the built clockpipe as the application does: arguments, environment, standard input
// through a pipe, standard output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace clockpipe::test {

struct Finished {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the process did not exit normally
};

class Child {
 public:
  // Starts clockpipe with `args` on the sim machine described by the file `machine`. With
  // `nonBlockingInput`, its standard input is handed over in non-blocking mode, as some
  // parents do.
  Child(const std::vector<std::string>& args, const std::filesystem::path& machine,
        bool nonBlockingInput = false);
  ~Child();  // kills the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text);  // to standard input
  void closeInput();
  bool running();  // without waiting
  // The next line of standard output without its line feed; what was read so far when
  // `limit` passes first.
  std::string readLine(std::chrono::milliseconds limit);
  // Closes standard input, collects both streams and waits for the exit (killing the
  // process once `limit` has passed).
  Finished finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  friend Finished runClockpipe(const std::vector<std::string>&, const std::filesystem::path&,
                               const std::string&);
  Finished collect(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int exitStatus_ = 0;
  std::string outBuf_;  // standard output read by readLine but not yet handed out
  int in_ = -1, out_ = -1, err_ = -1;
};

// One whole run: `input` written, standard input closed, everything collected.
Finished runClockpipe(const std::vector<std::string>& args, const std::filesystem::path& machine,
                      const std::string& input = "");

// A fresh directory that is removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);  // empty when missing

// The bytes column of every record of a sim MIDI log, in order ("90 3c 7f").
std::vector<std::string> loggedPackets(const std::filesystem::path& log);

// Waits until `log` holds at least `records` records; false on time-out.
bool waitForRecords(const std::filesystem::path& log, std::size_t records,
                    std::chrono::milliseconds limit);

}  // namespace clockpipe::test
