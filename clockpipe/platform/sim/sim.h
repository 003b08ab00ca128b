// The simulated machine: a whole audio and MIDI system read from a description file, for the
// demo, the tests, fault injection and the benchmarks. docs/sim-machine.md describes the file.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace clockpipe::platform::sim {

// The description named by CLOCKPIPE_SIM, read and parsed once. With the variable unset or
// empty, the machine is empty (no devices, no MIDI destinations). A file that cannot be read
// or parsed ends the process with a "clockpipe: " line on standard error and status 1.
const nlohmann::json& description();

// Audio half: devices, their properties, the HAL output unit and its render thread.
std::unique_ptr<AudioSystem> makeAudio(const nlohmann::json& description);

// MIDI half: destinations, client, port, sends and their log.
std::unique_ptr<MidiSystem> makeMidi(const nlohmann::json& description);

}  // namespace clockpipe::platform::sim
