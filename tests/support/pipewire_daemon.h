// A headless PipeWire daemon of the caller's own, as a Linux desktop runs one but with null
// sinks in place of sound cards: `pipewire` and then `wireplumber` (the session manager that
// links streams and names the default sink) in a private runtime, configuration and state
// directory, with no D-Bus, no systemd and no hardware monitors. Clients reach it, and no
// other daemon, through env().
//
// The daemons end with the process that started them (a death signal), so a test that
// crashes leaves nothing running. `pipewire_daemon` (pipewire_daemon_main.cpp) is the same
// for scripts: it writes the environment to a file once the daemon is ready and stops it on
// SIGTERM or SIGINT.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace marquell::test {

// The sinks every daemon has: node.name, node.description and channel positions.
struct NullSink {
  const char* name;
  const char* description;
  std::vector<std::string> positions;
};
const NullSink& stereoSink();  // "marquell-stereo", "Marquell Stereo", FL FR: the default
const NullSink& eightSink();   // "marquell-eight", "Marquell Eight", FL FR FC LFE RL RR SL SR

class PipeWireDaemon {
 public:
  // Starts both and waits until the sinks' ports are listed and the default sink is named:
  // 0.6-1.4 s here. Throws with the daemons' own output when they do not come up.
  PipeWireDaemon();
  ~PipeWireDaemon();  // stop()
  PipeWireDaemon(const PipeWireDaemon&) = delete;
  PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

  // What a client needs to reach this daemon and no other.
  std::vector<std::pair<std::string, std::string>> env() const;
  // Puts env() into this process's environment, for clients in this process and the
  // programs it starts.
  void exportEnv() const;

  pid_t daemonPid() const { return pipewire_; }
  pid_t sessionManagerPid() const { return wireplumber_; }
  const std::string& runtimeDir() const { return runtime_; }

  // SIGTERM to the session manager, then to the daemon, each waited for (killed after 10 s).
  void stop();

 private:
  TempDir dir_;
  std::string runtime_;
  pid_t pipewire_ = -1;
  pid_t wireplumber_ = -1;
};

// The path of an installed program, found as the shell finds it; throws when it is missing.
std::string installedProgram(const std::string& name);

// Runs one of PipeWire's tools against `daemon` and returns its standard output; empty when
// it fails.
std::string pipewireTool(const PipeWireDaemon& daemon, std::vector<std::string> args,
                         int timeoutSeconds = 10);

}  // namespace marquell::test
