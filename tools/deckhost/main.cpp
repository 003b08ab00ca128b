// deckhost: runs the built plug-in as the DJ host would, answering its deck queries from a
// script, to see what it sends for a scripted set (point it at tools/testserver).
//   deckhost --library PATH [--script FILE] [--seconds N] [--queries] [--no-record]
// Creates the plug-in, calls OnLoad, runs for N seconds (default: until a stop request:
// SIGINT or SIGTERM; on Windows Ctrl+C or Ctrl+Break, which is what Wine makes of a SIGINT),
// calls Release and reports how long Release took, the number of queries, and the CPU time
// the process used from OnLoad to the end of Release. --queries also prints every recorded query
// in order. A call on one of the host's callbacks the plug-in has no business calling
// (SendCommand, DeclareParameter, GetSongBuffer) is printed as "unexpected_call NAME" and makes
// the exit status 1.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

#include "deck_host.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: deckhost --library PATH [--script FILE] [--seconds N] [--queries] "
               "[--no-record]\n");
  return 2;
}

// The wait for the end of a run in one blocking call, so that the host itself adds no wake-ups
// to the CPU figure. Set up before any thread exists.
class StopRequests {
 public:
  StopRequests();
  // Returns when a stop has been asked for or `until` has come (never, without one).
  void wait(std::optional<deckhost::Clock::time_point> until);
};

#if defined(_WIN32)

HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  ::SetEvent(stop_event);
  return TRUE;
}

StopRequests::StopRequests() {
  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void StopRequests::wait(std::optional<deckhost::Clock::time_point> until) {
  for (;;) {
    DWORD wait_ms = INFINITE;
    if (until) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*until - deckhost::Clock::now()).count();
      if (left <= 0) return;
      wait_ms = static_cast<DWORD>(std::min<long long>(left, 3600 * 1000));
    }
    if (::WaitForSingleObject(stop_event, wait_ms) == WAIT_OBJECT_0) return;
  }
}

// User and system time of the whole process so far.
double cpu_seconds() {
  FILETIME created{}, exited{}, kernel{}, user{};
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto ticks = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;  // units of 100 ns
}

#else

volatile std::sig_atomic_t stop_requested = 0;
sigset_t waiting_mask;

// The stop signals are blocked before any thread exists, so that every thread inherits the
// mask; pselect unblocks them only while it waits, so they interrupt this thread alone and
// never a thread of the plug-in (POSIX, unlike Linux's ppoll, so macOS has it).
StopRequests::StopRequests() {
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int) { stop_requested = 1; };
  sigaction(SIGINT, &on_stop, nullptr);
  sigaction(SIGTERM, &on_stop, nullptr);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &waiting_mask);
  sigdelset(&waiting_mask, SIGINT);
  sigdelset(&waiting_mask, SIGTERM);
}

void StopRequests::wait(std::optional<deckhost::Clock::time_point> until) {
  while (!stop_requested) {
    timespec wait{3600, 0};
    if (until) {
      const auto left = *until - deckhost::Clock::now();
      if (left <= deckhost::Clock::duration::zero()) return;
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = {static_cast<time_t>(std::min<long long>(nanos / 1000000000, 3600)),
              static_cast<long>(nanos % 1000000000)};
    }
    pselect(0, nullptr, nullptr, nullptr, &wait, &waiting_mask);
  }
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double cpu_seconds() {
  rusage now{};
  getrusage(RUSAGE_SELF, &now);
  return seconds(now.ru_utime) + seconds(now.ru_stime);
}

#endif

}  // namespace

int main(int argc, char** argv) {
  std::string library, script;
  double run_seconds = -1;
  bool print_queries = false, record = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--library" && has_value) {
      library = argv[++i];
    } else if (a == "--script" && has_value) {
      script = argv[++i];
    } else if (a == "--seconds" && has_value) {
      run_seconds = std::atof(argv[++i]);
    } else if (a == "--queries") {
      print_queries = true;
    } else if (a == "--no-record") {
      record = false;
    } else {
      return usage();
    }
  }
  if (library.empty()) return usage();
  StopRequests stop;

  try {
    deckhost::DeckHost host(library);
    if (!script.empty()) host.load_script_file(script);
    host.set_recording(record && print_queries);
    auto created = host.create();
    if (created != hostabi::ok) {
      std::fprintf(stderr, "deckhost: DllGetClassObject returned %d\n", created);
      return 1;
    }
    hostabi::PluginInfo info{};
    host.get_plugin_info(&info);
    std::printf("plugin %s by %s, version %s\n", info.PluginName ? info.PluginName : "",
                info.Author ? info.Author : "", info.Version ? info.Version : "");
    // The CPU figure covers the plug-in's life only, not loading the library or the script.
    const double cpu_before = cpu_seconds();
    auto start = deckhost::Clock::now();
    std::printf("OnLoad returned %d\n", host.load());
    std::fflush(stdout);
    std::optional<deckhost::Clock::time_point> until;
    if (run_seconds >= 0) {
      until = start + std::chrono::duration_cast<deckhost::Clock::duration>(
                          std::chrono::duration<double>(run_seconds));
    }
    stop.wait(until);
    auto wall = std::chrono::duration<double>(deckhost::Clock::now() - start).count();
    auto took = host.release();
    const double cpu_after = cpu_seconds();
    if (print_queries) {
      for (const auto& q : host.queries()) {
        std::printf("%s %s\n", q.kind == deckhost::Query::Kind::number ? "info" : "text",
                    q.command.c_str());
      }
    }
    std::printf("release_ms %.3f\n", std::chrono::duration<double, std::milli>(took).count());
    std::printf("queries %zu\n", host.query_count());
    // A plug-in that calls the host's other callbacks runs script commands or declares
    // parameters in a real host; that is a fault, not a figure.
    const auto unexpected = host.unexpected_calls();
    for (const auto& name : unexpected) std::printf("unexpected_call %s\n", name.c_str());
    std::printf("wall_seconds %.3f\n", wall);
    std::printf("cpu_seconds %.6f\n", cpu_after - cpu_before);
    return unexpected.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "deckhost: %s\n", e.what());
    return 1;
  }
}
