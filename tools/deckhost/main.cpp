// deckhost: runs the built plug-in as the DJ host would, answering its deck queries from a
// script, to see what it sends for a scripted set (point it at tools/testserver).
//   deckhost --library PATH [--script FILE] [--seconds N] [--queries] [--no-record]
// Creates the plug-in, calls OnLoad, runs for N seconds (default: until SIGINT or SIGTERM),
// calls Release and reports how long Release took, the number of queries, and the CPU time
// the process used from OnLoad to the end of Release. --queries also prints every recorded query in
// order. A call on one of the host's callbacks the plug-in has no business calling
// (SendCommand, DeclareParameter, GetSongBuffer) is printed as "unexpected_call NAME" and makes
// the exit status 1.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

#include "deck_host.h"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

int usage() {
  std::fprintf(stderr,
               "usage: deckhost --library PATH [--script FILE] [--seconds N] [--queries] "
               "[--no-record]\n");
  return 2;
}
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
  // Blocked before any thread exists, so that every thread inherits the mask; only the wait
  // below lets them in.
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int) { stop_requested = 1; };
  sigaction(SIGINT, &on_stop, nullptr);
  sigaction(SIGTERM, &on_stop, nullptr);
  sigset_t stop_signals, waiting_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &waiting_mask);
  sigdelset(&waiting_mask, SIGINT);
  sigdelset(&waiting_mask, SIGTERM);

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
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto start = deckhost::Clock::now();
    std::printf("OnLoad returned %d\n", host.load());
    std::fflush(stdout);
    // Wait for the end in one blocking call, so that the host itself adds no wake-ups to the
    // CPU figure.
    // pselect unblocks the stop signals only while it waits, so they interrupt this thread
    // alone and never a thread of the plug-in (POSIX, unlike Linux's ppoll, so macOS has it).
    for (;;) {
      timespec wait{3600, 0};
      if (run_seconds >= 0) {
        std::chrono::duration<double> left =
            std::chrono::duration<double>(run_seconds) - (deckhost::Clock::now() - start);
        if (left.count() <= 0) break;
        auto nanos = static_cast<long long>(left.count() * 1e9);
        wait = {static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
      }
      pselect(0, nullptr, nullptr, nullptr, &wait, &waiting_mask);
      if (stop_requested) break;
    }
    auto wall = std::chrono::duration<double>(deckhost::Clock::now() - start).count();
    auto took = host.release();
    rusage usage_now{};
    getrusage(RUSAGE_SELF, &usage_now);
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
    std::printf("cpu_seconds %.6f\n", seconds(usage_now.ru_utime) + seconds(usage_now.ru_stime) -
                                          seconds(before.ru_utime) - seconds(before.ru_stime));
    return unexpected.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "deckhost: %s\n", e.what());
    return 1;
  }
}
