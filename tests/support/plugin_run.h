// Running the built plug-in for a test: deckhost loads it through its export, with the
// environment pointing it at a server on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "deck_host.h"
#include "test_server.h"

namespace marquell::test {

using namespace std::chrono_literals;
using deckhost::Answer;
using Answers = std::map<std::string, Answer>;

// Sets an environment variable (or unsets it, for nullopt) and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The multicast-DNS name for a plug-in run by a test: a name the caller has set already (one
// that cannot resolve, say), otherwise "localhost", which resolves on this machine. The
// default name would be asked of the system's DNS server, off this machine, whenever the
// plug-in turns to it.
inline std::string local_mdns_host() {
  const char* set = std::getenv("MARQUELL_MDNS_HOST");
  return set != nullptr && *set != '\0' ? set : "localhost";
}

// A created and loaded plug-in, released when the object goes (before the server it talks to,
// when declared after it); the environment it was given is put back then too. The one way
// tests and benchmarks load the plug-in.
class LoadedPlugin {
 public:
  explicit LoadedPlugin(int port, const Answers& answers = {}, bool recording = true)
      : env_("MARQUELL_PORT", std::to_string(port)),
        mdns_("MARQUELL_MDNS_HOST", local_mdns_host()),
        host_(DECKRELAY_MODULE) {
    host_.set_recording(recording);
    host_.set_answers(answers);
    if (host_.create() != hostabi::ok || host_.load() != hostabi::ok) {
      throw std::runtime_error("the plug-in did not load");
    }
  }
  ~LoadedPlugin() {
    if (host_.plugin() != nullptr) host_.release();
  }
  deckhost::DeckHost& host() { return host_; }
  std::chrono::nanoseconds release() { return host_.release(); }

 private:
  ScopedEnv env_;
  ScopedEnv mdns_;
  deckhost::DeckHost host_;
};

// Holds the plug-in's publishing pass inside one deck query, so that a test can act while a
// pass is half-way through its document: arm() the gate, wait_held(), act, let_go(). Installed
// on the host as its query hook; the gate must outlive the plug-in's passes.
class HeldQuery {
 public:
  HeldQuery(deckhost::DeckHost& host, std::string command, bool armed)
      : command_(std::move(command)), armed_(armed) {
    host.set_query_hook([this](const std::string& asked) {
      if (asked != command_) return;
      std::unique_lock lock(mutex_);
      if (!armed_) return;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !armed_; });
    });
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // Whether a pass came to the query and waits there within `limit`.
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_; });
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
    }
    changed_.notify_all();
  }

 private:
  const std::string command_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_;
  bool held_ = false;
};

// The "seq" member of a document, or -1.
inline long long seq_of(const std::string& document) {
  auto at = document.find("\"seq\":");
  if (at == std::string::npos) return -1;
  return std::atoll(document.c_str() + at + 6);
}

}  // namespace marquell::test
