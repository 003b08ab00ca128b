// Latency of one line: from the moment it is written to clockpipe's standard input to the
// moment the simulated destination records its arrival. Lines are written one at a time,
// each after the previous one has arrived, as the application writes timecode messages.
//
//   clockpipe_midi_latency CLOCKPIPE WORKDIR [LINES]
//
// Prints "p50_us p99_us max_us lines".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "clockpipe_midi_latency: %s\n", why.c_str());
  std::exit(2);
}

std::uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: clockpipe_midi_latency CLOCKPIPE WORKDIR [LINES]");
  const std::string program = argv[1];
  const std::string dir = argv[2];
  const long lines = argc > 3 ? std::atol(argv[3]) : 10000;
  const std::string log = dir + "/latency.log";
  const std::string machine = dir + "/latency_machine.json";
  std::ofstream(machine) << R"({"midi": {"destinations": [{"name": "Latency", "log": ")" << log
                         << R"("}]}})";
  std::ofstream(log, std::ios::trunc).close();

  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) die("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    setenv("CLOCKPIPE_BACKEND", "sim", 1);
    setenv("CLOCKPIPE_SIM", machine.c_str(), 1);
    execl(program.c_str(), program.c_str(), "--midi", "Latency", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);

  // Wait for the ok line, as the application does, before the first line is written.
  std::string ok;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') ok.push_back(c);
  if (ok != "ok Latency") die("unexpected first line: " + ok);

  const int notify = inotify_init1(IN_CLOEXEC);
  if (notify < 0 || inotify_add_watch(notify, log.c_str(), IN_MODIFY) < 0) die("inotify failed");
  const int logFd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (logFd < 0) die("can't read " + log);

  std::vector<double> micros;
  micros.reserve(std::size_t(lines));
  std::string pending;
  const std::string line = "90 3c 7f\n";
  for (long i = 0; i < lines; ++i) {
    const std::uint64_t written = nowNs();
    if (write(in[1], line.data(), line.size()) != ssize_t(line.size())) die("write failed");
    // Wait for the record; it carries the time the destination took the packet.
    std::size_t lf;
    while ((lf = pending.find('\n')) == std::string::npos) {
      char buf[4096];
      const ssize_t n = read(logFd, buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, std::size_t(n));
        continue;
      }
      pollfd p{notify, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) die("no record after 5 s at line " + std::to_string(i));
      char events[4096];
      (void)!read(notify, events, sizeof events);
    }
    const std::uint64_t arrived = std::strtoull(pending.c_str(), nullptr, 10);
    pending.erase(0, lf + 1);
    micros.push_back(double(std::int64_t(arrived - written)) / 1000.0);
  }
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("clockpipe did not end with status 0");

  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))];
  };
  std::printf("%.1f %.1f %.1f %ld\n", at(0.50), at(0.99), micros.back(), lines);
  return 0;
}
