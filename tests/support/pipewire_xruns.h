// Counts the graph's xruns (cycles in which a node was not done in time) as the daemon's
// profiler reports them, so that a test that plays in real time can tell a run the loaded
// machine spoiled from a fault of the program: a recording that differs from what was sent
// is a failure only when the graph ran every cycle in time.
#pragma once

#include <cstdint>
#include <memory>

#include "pipewire_daemon.h"

namespace marquell::test {

class XrunCounter {
 public:
  // Listens to the daemon's profiler from now on; throws when the daemon has none.
  explicit XrunCounter(const PipeWireDaemon& daemon);
  ~XrunCounter();
  XrunCounter(const XrunCounter&) = delete;
  XrunCounter& operator=(const XrunCounter&) = delete;

  // Xruns of every driver since this counter started listening, once the profiler's reports
  // up to now have come in.
  std::uint64_t count();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace marquell::test
