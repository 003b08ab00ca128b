// The simulated machine: a whole audio and MIDI system read from a description (JSON text;
// docs/sim-machine.md and docs/sim-midi.md), for the demo, the tests, fault injection and
// the benchmarks. The backend named "sim" reads the description in the file named by
// CLOCKPIPE_SIM; without one the machine is empty (no devices, no MIDI destinations).
#pragma once

#include <memory>
#include <string_view>

#include "platform/registry.h"

namespace clockpipe::platform::sim {

// The registration of the "sim" backend.
Backend backend();

// The audio half (devices, their properties, the HAL output unit and its render thread) and
// the MIDI half (destinations, client, port, sends and their log) of the machine that
// `description` describes. A description that does not describe a machine ends the process
// with its fatal line.
std::unique_ptr<AudioSystem> makeAudio(std::string_view description);
std::unique_ptr<MidiSystem> makeMidi(std::string_view description);

}  // namespace clockpipe::platform::sim
