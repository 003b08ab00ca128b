// A JACK server of the test's own: jackd with its dummy driver (no hardware, no realtime
// privileges) under a name no other test uses, started, waited for until it answers, and
// stopped with the object. Clients reach it through JACK_DEFAULT_SERVER.
#pragma once

#include <jack/jack.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace jacktest {

// JACK's own messages stay out of the test's output.
void silenceJack();

class JackServer {
 public:
  enum class Mode {
    // The driver goes on at its own pace; a client late for a period misses it (JACK's
    // default, as on a user's machine).
    Asynchronous,
    // Each period waits until every client has run (jackd -S): on a machine loaded enough
    // to make a client late, nothing is dropped, so a test can ask for every frame.
    Synchronous,
  };
  // 48000 Hz, periods of `period` frames, 8 playback channels and no capture.
  explicit JackServer(Mode mode = Mode::Asynchronous, unsigned period = 256);
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  const std::string& name() const { return name_; }
  // For a program started against this server.
  std::vector<std::pair<std::string, std::string>> env() const;
  // Opens a client of this server; null when it does not answer.
  jack_client_t* open(const std::string& clientName) const;
  // Stops the server now (SIGTERM, then waits for it to exit).
  void stop();
  // Freezes the server where it stands (SIGSTOP, as a Ctrl-Z in its terminal does), and lets
  // it go on (SIGCONT). Stopping a frozen server lets it go on first.
  void freeze();
  void thaw();
  bool running() const { return pid_ > 0; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

// The names of the server's ports matching `pattern` (a regular expression on the full
// name), asked through a short-lived client of its own.
std::vector<std::string> portsOf(const JackServer& server, const std::string& pattern,
                                 const char* type = nullptr, unsigned long flags = 0);
// Whether a client of that exact name is in the server now.
bool hasClient(const JackServer& server, const std::string& clientName);

}  // namespace jacktest
