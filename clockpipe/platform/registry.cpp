// The registry: the backends this build has, the one the process uses, and the machine a test
// installs in its place.
#include "platform/registry.h"

#include <cstdlib>
#include <string>

namespace clockpipe::platform {
namespace {

// The innermost live ScopedBackend, or null. audio() and midi() look here first on every call, so
// a test's machine keeps the process's own backend from being made.
ScopedBackend* installed = nullptr;

// Decided once, on first use: the environment is read and servers are asked whether they answer
// only then, and both halves share the result.
const BackendChoice& processChoice() {
  static const BackendChoice choice = [] {
    BackendChoice c = chooseBackend(std::getenv("CLOCKPIPE_BACKEND"), std::getenv("CLOCKPIPE_SIM"),
                                    builtBackends());
    if (c.backend == nullptr) fatal(c.problem);
    return c;
  }();
  return choice;
}

const Backend& processBackend() {
  return *processChoice().backend;
}

// Lets backendNote() stay passive: without it, asking for the note would itself make the choice,
// which can probe servers or end the process.
bool madeChoice = false;

const Backend* named(std::span<const Backend> built, std::string_view name) {
  for (const Backend& b : built) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

bool given(const char* var) {
  return var != nullptr && *var != '\0';
}

}  // namespace

BackendChoice chooseBackend(const char* backendVar, const char* simVar,
                            std::span<const Backend> built,
                            std::span<const std::string_view> platformOwn) {
  if (given(backendVar)) {
    if (const Backend* b = named(built, backendVar)) return {b, {}, {}};
    std::string names;
    for (const Backend& b : built) {
      if (!names.empty()) names += ", ";
      names += b.name;
    }
    return {
        nullptr,
        "unknown CLOCKPIPE_BACKEND \"" + std::string(backendVar) + "\": this build has " + names,
        {}};
  }
  if (given(simVar)) {
    if (const Backend* b = named(built, "sim")) return {b, {}, {}};
  }
  std::string tried;
  // With pipewire and jack both built and silent, `tried` becomes "pipewire, jack" and the loop
  // falls through to `sim` with the note. A backend this build lacks is skipped and never named as
  // tried.
  for (const std::string_view own : platformOwn) {
    const Backend* b = named(built, own);
    if (b == nullptr) continue;
    if (b->answers == nullptr || b->answers()) return {b, {}, {}};
    if (!tried.empty()) tried += ", ";
    tried += own;
  }
  const std::string note =
      tried.empty() ? std::string() : "no audio server answered (tried " + tried + ")";
  if (const Backend* b = named(built, "sim")) return {b, {}, note};
  return {nullptr, "this build has no backend", {}};
}

const std::string& backendNote() {
  static const std::string none;
  return installed == nullptr && madeChoice ? processChoice().note : none;
}

AudioSystem& audio() {
  if (installed != nullptr) return *installed->audio_;
  static const std::unique_ptr<AudioSystem> system = processBackend().makeAudio();
  madeChoice = true;
  return *system;
}

MidiSystem& midi() {
  if (installed != nullptr) return *installed->midi_;
  static const std::unique_ptr<MidiSystem> system = processBackend().makeMidi();
  madeChoice = true;
  return *system;
}

// Each instance remembers the one it replaces, so they nest like a stack and must be destroyed in
// reverse order of construction; otherwise `installed` could point at a destroyed one.
ScopedBackend::ScopedBackend(std::unique_ptr<AudioSystem> audio, std::unique_ptr<MidiSystem> midi)
    : audio_(std::move(audio)), midi_(std::move(midi)), previous_(installed) {
  installed = this;
}

ScopedBackend::~ScopedBackend() {
  installed = previous_;
}

}  // namespace clockpipe::platform
