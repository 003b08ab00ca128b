// Runs a built program as the desktop application does: arguments, an environment, a feed
// for its standard input, and its standard output, standard error and exit status.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct Outcome {
  int status = -1;  // exit status; 128 + signal number when killed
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

Outcome runProgram(const Spawn& spawn);

// Writes all bytes to fd; false when the reader went away.
bool writeAll(int fd, const void* data, std::size_t size);

// A fresh directory under the temp dir, removed by the destructor.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string file(const std::string& name) const { return path + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
};

}  // namespace testing_support
