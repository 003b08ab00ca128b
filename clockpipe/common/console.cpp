#include "common/console.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/fd_io.h"
#include "platform/platform.h"

namespace clockpipe {
namespace {

std::vector<std::string>& argList() {
  static std::vector<std::string> list;
  return list;
}

// Writes one whole status line to standard output. One handed over non-blocking is waited on
// as a blocking one would be, so a slow reader delays a line but never loses it. False when
// the line can't be written at all.
bool writeStatus(std::string_view data) {
  return platform::writeAll(STDOUT_FILENO, data);
}

}  // namespace

const std::vector<std::string>& args() {
  return argList();
}

void initConsole(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The only exit statuses are 0 and 1: a reader that closes standard output must not end the
  // program by a signal. The failed write tells the mode instead.
  ::signal(SIGPIPE, SIG_IGN);
  argList().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool present(std::string_view flag) {
  for (const std::string& a : args()) {
    if (a == flag) return true;
  }
  return false;
}

std::optional<std::string> take(std::string_view flag) {
  const std::vector<std::string>& list = args();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] != flag) continue;
    if (i + 1 < list.size()) return list[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

void fail(std::string_view message) {
  platform::fatal(message);
}

bool statusLine(std::string_view text) {
  // One write of the whole line, so it reaches the reader as one piece, as soon as it is
  // complete. Written past stdio, whose buffer would hide a failed or refused write. A line of
  // the usual length is put together on the stack: the watchdog writes 200 a second.
  std::fflush(stdout);
  char small[256];
  if (text.size() < sizeof small) {
    text.copy(small, text.size());
    small[text.size()] = '\n';
    return writeStatus({small, text.size() + 1});
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  return writeStatus(line);
}

void endProcess(int status) {
  std::fflush(stdout);
  // Past static destructors, which would pull the ring from under the reader and the device
  // thread; the backend leaves its system first.
  platform::exitProcess(status);
}

}  // namespace clockpipe
