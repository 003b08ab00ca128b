// The test daemon for scripts (benchmarks, trying things by hand):
//
//   pipewire_daemon ENV_FILE
//
// starts the headless PipeWire daemon of pipewire_daemon.h, writes "export NAME=VALUE" lines
// for its clients to ENV_FILE once it is ready (the file appears whole), and stops it on
// SIGTERM or SIGINT. Exit status 0; 1 when the daemon does not come up.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "pipewire_daemon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pipewire_daemon ENV_FILE\n");
    return 2;
  }
  // Taken by sigwait below, not by a handler: set before any thread exists.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    marquell::test::PipeWireDaemon daemon;
    const std::string file = argv[1];
    {
      std::ofstream out(file + ".part");
      for (const auto& [name, value] : daemon.env()) {
        out << "export " << name << "='" << value << "'\n";
      }
    }
    std::filesystem::rename(file + ".part", file);
    int signal = 0;
    sigwait(&stops, &signal);
    daemon.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipewire_daemon: %s\n", e.what());
    return 1;
  }
  return 0;
}
