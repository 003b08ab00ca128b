// The one way the process ends: the backends' halves that exist leave their systems first.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace clockpipe::platform {
namespace {

// The halves of backends that exist now, for exitProcess to leave. Never freed: a half may
// outlive the statics (the process's own halves are never destroyed).
struct Halves {
  std::mutex lock;
  std::vector<AudioSystem*> audio;
  std::vector<MidiSystem*> midi;
};

Halves& halves() {
  static Halves* const all = new Halves;
  return *all;
}

template <typename T>
void forget(std::vector<T*>& list, T* half) {
  list.erase(std::remove(list.begin(), list.end(), half), list.end());
}

// Calls `leave` on every half on a thread of its own and waits for it at most kLeaveLimitMs:
// a system that does not answer keeps that thread, not the process.
void leaveSystems() {
  std::vector<AudioSystem*> audio;
  std::vector<MidiSystem*> midi;
  {
    std::lock_guard<std::mutex> hold(halves().lock);
    audio = halves().audio;
    midi = halves().midi;
  }
  if (audio.empty() && midi.empty()) return;
  struct Done {
    std::mutex lock;
    std::condition_variable changed;
    bool left = false;
  };
  // Shared with a thread that may outlive this call (and then dies with the process).
  static Done* const done = new Done;
  try {
    std::thread([audio, midi] {
      for (MidiSystem* m : midi) m->leave();
      for (AudioSystem* a : audio) a->leave();
      std::lock_guard<std::mutex> hold(done->lock);
      done->left = true;
      done->changed.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return;  // without a thread the wait could not be bounded: the process ends in place
  }
  std::unique_lock<std::mutex> hold(done->lock);
  done->changed.wait_for(hold, std::chrono::milliseconds(kLeaveLimitMs), [] { return done->left; });
}

}  // namespace

AudioSystem::AudioSystem() {
  std::lock_guard<std::mutex> hold(halves().lock);
  halves().audio.push_back(this);
}

AudioSystem::~AudioSystem() {
  std::lock_guard<std::mutex> hold(halves().lock);
  forget(halves().audio, this);
}

MidiSystem::MidiSystem() {
  std::lock_guard<std::mutex> hold(halves().lock);
  halves().midi.push_back(this);
}

MidiSystem::~MidiSystem() {
  std::lock_guard<std::mutex> hold(halves().lock);
  forget(halves().midi, this);
}

void exitProcess(int status) {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set()) {
    for (;;) ::pause();
  }
  leaveSystems();
  // _Exit, not exit: other threads may still run, and static destructors must not pull what
  // they use from under them.
  std::_Exit(status);
}

}  // namespace clockpipe::platform
