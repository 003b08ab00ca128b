// The backends this build has, and the choice of one for the process.
//
// A backend is a build target of its own (platform/<name>/, behind the CMake option
// CLOCKPIPE_WITH_<NAME>; `sim` is always built). It registers by defining, in its own
// namespace, `Backend backend()`; the build generates the list below from the enabled
// options, so adding a backend touches no code of the shared layer.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace clockpipe::platform {

struct Backend {
  std::string_view name;
  // Each half is made once, on the main thread, when it is first used; either may end the
  // process with a fatal line when the backend is misconfigured.
  std::unique_ptr<AudioSystem> (*makeAudio)();
  std::unique_ptr<MidiSystem> (*makeMidi)();
  // For the system's own backends that talk to a server the user may or may not run: whether
  // one answers now, asked (main thread, in bounded time) only while the platform's own
  // backend is chosen. Null: the system is always there (the frameworks, the simulation).
  bool (*answers)();
};

// The backends of this build, `sim` first.
std::span<const Backend> builtBackends();

// The system's own backends in the order they are tried: the frameworks on macOS; on Linux
// the PipeWire daemon of desktops, then a JACK server.
#if defined(__APPLE__)
inline constexpr std::string_view kPlatformBackends[] = {"coreaudio"};
#elif defined(__linux__)
inline constexpr std::string_view kPlatformBackends[] = {"pipewire", "jack"};
#else
inline constexpr std::string_view kPlatformBackends[] = {"sim"};
#endif

struct BackendChoice {
  const Backend* backend = nullptr;  // null: `problem` is the fatal message
  std::string problem;
  // Advice for the user when the choice fell back to the empty machine because none of the
  // servers tried answered ("no audio server answered (tried pipewire, jack)"); empty else.
  std::string note;
};

// The backend for the values of CLOCKPIPE_BACKEND and CLOCKPIPE_SIM (null or empty: unset):
// the one CLOCKPIPE_BACKEND names; otherwise `sim` when CLOCKPIPE_SIM names a description;
// otherwise the first of `platformOwn` that is built and answers; otherwise `sim` (an empty
// machine), with the note when a server was tried.
BackendChoice chooseBackend(const char* backendVar, const char* simVar,
                            std::span<const Backend> built,
                            std::span<const std::string_view> platformOwn = kPlatformBackends);

// The note of the process's own choice, once audio() or midi() has made it; empty when there
// is none or a test has installed a machine. Main thread.
const std::string& backendNote();

// Installs a machine for as long as it lives: audio() and midi() answer with these halves
// instead of the process's backend, and the one installed before comes back afterwards.
// For tests that run the behaviour in-process, so that no test program needs a backend
// fixed in its environment. Made and destroyed on the main thread, with no unit running.
class ScopedBackend {
 public:
  ScopedBackend(std::unique_ptr<AudioSystem> audio, std::unique_ptr<MidiSystem> midi);
  ~ScopedBackend();
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  friend AudioSystem& audio();
  friend MidiSystem& midi();
  std::unique_ptr<AudioSystem> audio_;
  std::unique_ptr<MidiSystem> midi_;
  ScopedBackend* previous_;
};

}  // namespace clockpipe::platform
