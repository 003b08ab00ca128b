#include "playback/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace clockpipe {
namespace {

std::vector<std::string>& argList() {
  static std::vector<std::string> list;
  return list;
}

// Writes all of `data` to `fd`, retrying interrupted and partial writes.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const std::vector<std::string>& args() { return argList(); }

void initConsole(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  std::string line = "clockpipe: ";
  line.append(message);
  line.push_back('\n');
  std::fflush(stdout);
  writeAll(STDERR_FILENO, line);
  std::_Exit(1);
}

void statusLine(std::string_view text) {
  // One fwrite of the whole line: under line buffering it reaches the reader as one piece.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void endProcess(int status) {
  std::fflush(stdout);
  // _Exit, not exit: the reader and the device thread are still running, and static
  // destructors must not pull the ring from under them.
  std::_Exit(status);
}

Mode chooseMode() {
  if (present("--list")) return Mode::List;
  if (present("--list-kind")) return Mode::ListKind;
  if (present("--list-out")) return Mode::ListOut;
  if (present("--midi-list")) return Mode::MidiList;
  if (take("--midi")) return Mode::Midi;
  if (take("--device")) return Mode::Playback;
  return Mode::Missing;
}

}  // namespace clockpipe
