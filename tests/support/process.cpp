/*
 * Starts programs with posix_spawn, their three standard streams on pipes, and collects what they
 * print and how they end. Both runners go through start. runProgram does a whole run in one call:
 * a feeder thread writes the input while the calling thread polls both outputs, then the child is
 * reaped and the feeder joined. Child spreads the same work over separate calls, so text buffered
 * by readLine and an exit seen by running are kept for collect.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace marquell::test {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A normal exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
int statusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

struct Started {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // our ends
};

// The caller gets our pipe ends to close and a pid to reap. The child's ends are closed here once
// it has been spawned: if we kept a write end open, reading that stream would never reach end of
// file.
Started start(const Spawn& spawn, bool withOutput) {
  // A program that exits while we still write to it must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps our ends out of the child, which would otherwise hold the write end of its own
  // input and never see it end. dup2 clears the flag on the copies at 0, 1 and 2.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  // The flag belongs to the open file description, so descriptor 0 in the child shares it after
  // dup2.
  if (spawn.nonBlockingInput) ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
  if (!withOutput) closeFd(out[0]);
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
    // The "=" is part of the prefix, so overriding HOME does not also drop an inherited HOMEDIR.
    for (const auto& [k, v] : spawn.env) overridden |= entry.rfind(k + "=", 0) == 0;
    if (!overridden) envText.push_back(entry);
  }
  for (const auto& [k, v] : spawn.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envText is complete, because a growing vector moves its strings.
  // The same holds for argText below.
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

  Started s;
  const int rc = posix_spawn(&s.pid, spawn.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    if (out[0] >= 0) ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("can't start " + spawn.program);
  }
  s.in = in[1];
  s.out = out[0];
  s.err = err[0];
  return s;
}

}  // namespace

// "a\n\nb\n" gives "a", "" and "b": empty lines count, the final line feed adds no line, and an
// unterminated last line is kept.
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

Outcome runProgram(const Spawn& spawn) {
  Started child = start(spawn, spawn.closeOutputAfterLines != 0);
  std::thread feeder([&] {
    if (spawn.feed) spawn.feed(child.in);
    if (!spawn.holdInput) closeFd(child.in);
  });

  Outcome run;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(spawn.timeoutSeconds);
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Without a reader child.out is -1, an entry poll skips, so only standard error is left to
  // finish.
  int open = child.out >= 0 ? 2 : 1;
  bool killed = false;
  char buf[65536];
  while (open > 0) {
    // The 100 ms cap lets the deadline be checked even while the child prints nothing.
    const int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
        if (i == 0 && spawn.closeOutputAfterLines > 0 &&
            std::count(run.out.begin(), run.out.end(), '\n') >= spawn.closeOutputAfterLines) {
          // One read may bring more lines than asked for; they all stay in run.out. Closing also
          // sets the poll entry to -1, so it is not read again.
          closeFd(fds[0].fd);
          --open;
        }
      } else if (got == 0 || errno != EINTR) {
        closeFd(fds[i].fd);
        --open;
      }
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  run.status = statusOf(status);
  // A feeder still writing stops on the closed pipe (EPIPE).
  feeder.join();
  // Needed for holdInput; otherwise the feeder has already set it to -1 and this does nothing.
  closeFd(child.in);
  return run;
}

Child::Child(const Spawn& spawn) {
  const Started s = start(spawn, true);
  pid_ = s.pid;
  in_ = s.in;
  out_ = s.out;
  err_ = s.err;
}

Child::~Child() {
  // After the exit has been reaped pid_ is -1, and kill with -1 would signal every process we have
  // permission to signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void Child::write(const std::string& text) {
  if (in_ >= 0) writeAll(in_, text.data(), text.size());  // a gone child's exit tells the rest
}

void Child::closeInput() {
  closeFd(in_);
}

bool Child::running() {
  if (pid_ <= 0) return false;
  // A result of 0 means still running. Otherwise the exit is reaped here, so its status stays in
  // waitStatus_ for collect, and pid_ is cleared because the system may reuse the number.
  if (::waitpid(pid_, &waitStatus_, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

Outcome Child::finish(std::chrono::milliseconds limit) {
  closeInput();
  return collect(limit);
}

// Serves from outBuf_ first: with "ab\ncd" buffered it returns "ab" and keeps "cd". An empty
// result can be an empty line, a time-out or the end of output.
std::string Child::readLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t lf = outBuf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = outBuf_.substr(0, lf);
      outBuf_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::exchange(outBuf_, {});
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) {
      outBuf_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closeFd(out_);
    }
  }
}

Outcome Child::collect(std::chrono::milliseconds limit) {
  Outcome result;
  // Starts with what readLine left over; lines it already returned do not appear in the result.
  result.out = std::exchange(outBuf_, {});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // After EINTR revents are still 0 from the initialisation above, so neither stream is read and
    // the loop polls again.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(k == 0 ? out_ : err_);
      }
    }
  }
  // Used as it stands when running() has already reaped the child; otherwise waitpid overwrites
  // it.
  int status = waitStatus_;
  if (pid_ > 0) {
    if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);  // ran past the limit
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  closeFd(out_);
  closeFd(err_);
  result.status = statusOf(status);
  return result;
}

}  // namespace marquell::test
