// The MIDI half of a simulated machine as read from its description (docs/sim-midi.md).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_midi_log.h"

namespace clockpipe::platform::sim {

struct SimDestination {
  std::optional<std::string> name;  // shown when nameReadable
  bool nameReadable = false;
  bool offline = false;
  std::optional<std::uint64_t> offlineAfter;
  OSStatus offlineStatus = noErr;
  std::optional<std::uint64_t> failAfter;
  OSStatus sendStatus = kMIDIMessageSendErr;
  std::unique_ptr<PacketLog> log;
  std::unique_ptr<PacketTally> tally;
  std::uint64_t received = 0;

  bool isOffline() const { return offline || (offlineAfter && received >= *offlineAfter); }
};

struct SimMidiMachine {
  std::vector<SimDestination> destinations;  // in system order
  OSStatus clientStatus = noErr;
  OSStatus portStatus = noErr;
};

// Reads the "midi" member of a description and nothing else of it, opening the logs and
// tallies it names. A member it does not know, a value of the wrong kind, or a file that
// can't be opened ends the process with the machine's fatal line, naming where the value
// stands ("midi.destinations[2].log").
SimMidiMachine readMidiMachine(const nlohmann::json& description);

}  // namespace clockpipe::platform::sim
