// Runs a built program as the desktop application does: arguments, an environment, a pipe for
// its standard input, and its standard output, standard error and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "write_all.h"

namespace marquell::test {

// Every runner reports the end of a child the same way: its exit status, or 128 + the signal
// number when it was killed (by us, on a time-out, or by anything else), as a shell would.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines() const;  // standard output split at line feeds
};

struct Spawn {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to this process's environment
  std::string cwd;                                       // empty: this process's
  // Writes to the program's standard input (a pipe); the pipe is closed when it returns.
  // Without one, standard input is closed at once.
  std::function<void(int fd)> feed;
  // Keep standard input open until the program ends (after `feed`, if any, returns).
  bool holdInput = false;
  // Hand standard input over in non-blocking mode, as some parents do.
  bool nonBlockingInput = false;
  // Close our end of the program's standard output once this many lines have come (0: the
  // program starts with no reader at all); -1 reads to the end.
  int closeOutputAfterLines = -1;
  // The program is killed after this many seconds.
  int timeoutSeconds = 120;
};

// One whole run: started, fed, collected, waited for.
Outcome runProgram(const Spawn& spawn);

// A running program that a test talks to line by line. `feed`, `holdInput` and
// `closeOutputAfterLines` of the Spawn are not used: the test writes and reads itself.
class Child {
 public:
  explicit Child(const Spawn& spawn);
  ~Child();  // kills the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text);  // to standard input; nothing when the child has gone
  void closeInput();
  bool running();  // without waiting
  pid_t pid() const { return pid_; }
  // The next line of standard output without its line feed; what was read so far when
  // `limit` passes first.
  std::string readLine(std::chrono::milliseconds limit);
  // Closes standard input, collects both streams and waits for the exit (killing the
  // process once `limit` has passed).
  Outcome finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // As finish, but leaves standard input as it is (a writer thread may still own it).
  Outcome collect(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int waitStatus_ = 0;  // as waitpid reports it, once running() has seen the exit
  std::string outBuf_;  // standard output read by readLine but not yet handed out
  int in_ = -1, out_ = -1, err_ = -1;
};

}  // namespace marquell::test
