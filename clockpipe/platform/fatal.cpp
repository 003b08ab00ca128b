// The fatal report and the notices: the program's "clockpipe: " lines on standard error.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/fd_io.h"
#include "platform/platform.h"

namespace clockpipe::platform {
namespace {

// "clockpipe: " + message + line feed on standard error in one write, after what standard
// output holds.
void writeLine(std::string_view message) {
  std::string line = "clockpipe: ";
  line.append(message);
  line.push_back('\n');
  std::fflush(stdout);
  // Nothing is left to tell if even this fails.
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace

void fatal(std::string_view message) {
  // One line, whichever threads fail at once: a later caller waits for the first one's exit.
  static std::atomic_flag writing = ATOMIC_FLAG_INIT;
  if (writing.test_and_set()) {
    for (;;) ::pause();
  }
  writeLine(message);
  exitProcess(1);
}

void notice(std::string_view message) {
  writeLine(message);
}

}  // namespace clockpipe::platform
