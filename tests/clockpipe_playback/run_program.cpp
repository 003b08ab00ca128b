/*
 * Runs a program with posix_spawn on three pipes and returns what it printed and how it ended. A
 * feeder thread writes standard input while the calling thread polls both output streams, so a
 * full pipe in one direction does not hold up the other. Past the deadline the program is killed,
 * but reading goes on until both streams end. The feeder is joined after the program has been
 * reaped, and an input pipe that was held open is closed last.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

// "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line, and empty output gives no
// lines.
std::vector<std::string> Outcome::lines() const {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      result.push_back(out.substr(start));
      break;
    }
    result.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Outcome runProgram(const Spawn& spawn) {
  // A program that exits while we still feed it must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  if (spawn.nonBlockingInput) ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
  // Closed before the start, so that even the program's first write finds no reader.
  if (spawn.closeOutputAfterLines == 0) {
    ::close(out[0]);
    out[0] = -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!spawn.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spawn.cwd.c_str());

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool overridden = false;
    // The = makes this compare whole names: an override of CLOCKPIPE_SIM leaves CLOCKPIPE_SIMX
    // alone. Without the removal the name would stand twice, and getenv could return the inherited
    // value.
    for (const auto& [k, v] : spawn.env) overridden |= entry.rfind(k + "=", 0) == 0;
    if (!overridden) envText.push_back(entry);
  }
  for (const auto& [k, v] : spawn.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{spawn.program};
  argText.insert(argText.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (std::string& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The program starts with SIGPIPE at its default, as an application's child does, not with
  // the disposition this test process chose for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, spawn.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("can't start " + spawn.program);

  std::thread feeder([&] {
    if (spawn.feed) spawn.feed(in[1]);
    // Closing gives the program end of file. A held pipe is closed after the join instead, when no
    // other thread uses in[1].
    if (!spawn.holdInput) {
      ::close(in[1]);
      in[1] = -1;
    }
  });

  Outcome run;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(spawn.timeoutSeconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts the streams still being read; poll ignores an entry whose descriptor is -1.
  int open = out[0] >= 0 ? 2 : 1;
  bool killed = false;
  char buf[65536];
  while (open > 0) {
    // Wakes at least every 100 ms so that the deadline is checked even when the program is silent.
    const int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed writer may be reported as POLLHUP without POLLIN, and the read must still happen
      // to see end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
        // The whole chunk is kept: with a limit of 2 and five lines in one read, run.out has all
        // five.
        if (i == 0 && spawn.closeOutputAfterLines > 0 &&
            std::count(run.out.begin(), run.out.end(), '\n') >= spawn.closeOutputAfterLines) {
          ::close(fds[0].fd);
          fds[0].fd = -1;
          --open;
        }
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed at the deadline gives 128 + 9 = 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A feeder still writing stops on the closed pipe (EPIPE).
  feeder.join();
  if (in[1] >= 0) ::close(in[1]);
  return run;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "clockpipe_test_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(file(name), std::ios::binary) << content;
}

}  // namespace testing_support
