// The skeleton backend: a system that is never there. Every call answers the way platform.h
// says an absent system answers ("System absent" versus "misconfigured"): no devices, no
// output unit, no MIDI destinations. Copy this folder to start a backend (README, "Adding a
// backend"): rename the folder, the namespace, the target and the name in backend.cpp, then
// fill in the calls one by one, reading platform.h's text for each.
//
//   devices        none (a real backend: what its system calls an output device)
//   output unit    none (a real backend: a unit of its own that feeds the chosen device)
//   destinations   none
//   MIDI client    none: the MIDI system is not running
#pragma once

#include <memory>

#include "platform/registry.h"

namespace clockpipe::platform::skeleton {

// The registration of the "skeleton" backend.
Backend backend();

std::unique_ptr<AudioSystem> makeAudio();
std::unique_ptr<MidiSystem> makeMidi();

}  // namespace clockpipe::platform::skeleton
