/*
 * Starts the clockpipe binary on three pipes, feeds its standard input and gathers its output,
 * error text and exit status. The constructor forks and keeps the parent's pipe ends in in_, out_
 * and err_, where -1 means closed. Text that readLine took in but did not hand out goes to the
 * front of the result collect builds. A positive pid_ means a child not yet waited for; running
 * and collect set it to -1 once they have reaped it.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace clockpipe::test {
namespace {

// Close-on-exec keeps these descriptors out of the started program; only the dup2 copies on 0, 1
// and 2 survive. If the child kept the write end of its own input, it would never see end of file.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const std::filesystem::path& machine,
             bool nonBlockingInput) {
  // A test that writes to a child that has already ended must see EPIPE, not die.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // rfind with position 0 matches only at the start, so this drops inherited CLOCKPIPE_ settings
    // that could change a test's result.
    if (entry.rfind("CLOCKPIPE_", 0) != 0) env.push_back(entry);
  }
  env.push_back("CLOCKPIPE_BACKEND=sim");
  env.push_back("CLOCKPIPE_SIM=" + machine.string());
  // The pointers go into the strings of env, so env must be complete first: a later push_back
  // could move them. The same holds for argStore and argv.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{CLOCKPIPE_BIN};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The flag belongs to the open pipe end, so the child's descriptor 0 has it too, while our write
  // end stays blocking.
  if (nonBlockingInput) ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void Child::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child has gone; its exit tells the rest
    done += static_cast<std::size_t>(n);
  }
}

void Child::closeInput() {
  closeFd(in_);
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // waitpid returns 0 while the child runs. Once the child is reaped its status is kept for
  // collect, which can't wait for it a second time.
  return ::waitpid(pid_, &status, WNOHANG) == 0 ? true : (pid_ = -1, exitStatus_ = status, false);
}

Finished Child::finish(std::chrono::milliseconds limit) {
  // A child that reads to end of file would not exit before this.
  closeInput();
  return collect(limit);
}

std::string Child::readLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t lf = outBuf_.find('\n');
    // Looked for before the time check, so a line already buffered is returned even with a limit
    // of 0.
    if (lf != std::string::npos) {
      std::string line = outBuf_.substr(0, lf);
      outBuf_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Reached after end of file too, where an unfinished last line is handed out.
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

Finished Child::collect(std::chrono::milliseconds limit) {
  Finished result;
  result.out = std::exchange(outBuf_, {});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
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
  int status = exitStatus_;
  if (pid_ > 0) {
    if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);  // ran past the limit
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Finished runClockpipe(const std::vector<std::string>& args, const std::filesystem::path& machine,
                      const std::string& input) {
  Child child(args, machine);
  // Written from a thread so that a child that prints a lot while it reads cannot block us.
  std::thread writer([&] {
    child.write(input);
    child.closeInput();
  });
  // Collecting reaps the child, or kills it at the limit. Its read end is then gone, so a blocked
  // write fails and join returns. Only the writer thread touches in_ meanwhile.
  Finished result = child.collect(std::chrono::seconds(20));
  writer.join();
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "clockpipe-midi-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  const auto p = path_ / name;
  // The stream is a temporary, closed at the end of the statement, so the content is written out
  // before a child is started on the file.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> loggedPackets(const std::filesystem::path& log) {
  std::vector<std::string> packets;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    // Takes the text after the last tab. Without a tab, npos + 1 wraps to 0 and the whole line is
    // taken.
    packets.push_back(line.substr(line.rfind('\t') + 1));
  }
  return packets;
}

bool waitForRecords(const std::filesystem::path& log, std::size_t records,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (loggedPackets(log).size() < records) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace clockpipe::test
