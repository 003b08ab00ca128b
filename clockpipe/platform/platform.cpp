/*
 * Picks one backend for the process and hands out its audio and MIDI systems. While a
 * ScopedBackend exists, audio() and midi() return its systems and leave the environment unread.
 * Otherwise each builds its own system on first call, from a backend chosen once and kept until
 * exit.
 */
#include "platform/platform.h"

#include <cstdlib>
#include <string>

#include "platform/backends.h"

namespace clockpipe::platform {
namespace {

ScopedBackend* installed = nullptr;

const Backend& processBackend() {
  static const Backend* const chosen = [] {
    const BackendChoice choice = chooseBackend(std::getenv("CLOCKPIPE_BACKEND"),
                                               std::getenv("CLOCKPIPE_SIM"), builtBackends());
    if (choice.backend == nullptr) fatal(choice.problem);
    return choice.backend;
  }();
  return *chosen;
}

const Backend* named(std::span<const Backend> built, std::string_view name) {
  for (const Backend& b : built) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

// An empty variable counts as unset, so CLOCKPIPE_BACKEND="" falls through to the next rule.
bool given(const char* var) {
  return var != nullptr && *var != '\0';
}

}  // namespace

// The result points into `built`, whose storage must outlive it. An unknown explicit name is an
// error, not a fallback.
BackendChoice chooseBackend(const char* backendVar, const char* simVar,
                            std::span<const Backend> built, std::string_view platformOwn) {
  if (given(backendVar)) {
    if (const Backend* b = named(built, backendVar)) return {b, {}};
    std::string names;
    for (const Backend& b : built) {
      if (!names.empty()) names += ", ";
      names += b.name;
    }
    return {nullptr, "unknown CLOCKPIPE_BACKEND \"" + std::string(backendVar) +
                         "\": this build has " + names};
  }
  // Any non-empty value selects "sim", even "0"; if it isn't built, the platform's own backend is
  // tried.
  if (given(simVar)) {
    if (const Backend* b = named(built, "sim")) return {b, {}};
  }
  if (const Backend* b = named(built, platformOwn)) return {b, {}};
  if (const Backend* b = named(built, "sim")) return {b, {}};
  return {nullptr, "this build has no backend"};
}

AudioSystem& audio() {
  if (installed != nullptr) return *installed->audio_;
  static const std::unique_ptr<AudioSystem> system = processBackend().makeAudio();
  return *system;
}

MidiSystem& midi() {
  if (installed != nullptr) return *installed->midi_;
  static const std::unique_ptr<MidiSystem> system = processBackend().makeMidi();
  return *system;
}

ScopedBackend::ScopedBackend(std::unique_ptr<AudioSystem> audio, std::unique_ptr<MidiSystem> midi)
    : audio_(std::move(audio)), midi_(std::move(midi)), previous_(installed) {
  installed = this;
}

// Scopes nest, so they must end in reverse order of creation; references taken from one die with
// it.
ScopedBackend::~ScopedBackend() {
  installed = previous_;
}

}  // namespace clockpipe::platform
