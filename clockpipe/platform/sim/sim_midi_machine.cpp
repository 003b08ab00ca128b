/*
 * Turns the JSON description of a simulated machine's MIDI side into a SimMidiMachine.
 * readMidiMachine checks the optional "midi" object and hands each list entry to readDestination
 * with its path, which error messages quote. Omitted members keep the defaults set in the structs.
 * Logs and tallies are opened during reading, so a bad later entry ends the process after earlier
 * entries' files were created.
 */
#include "platform/sim/sim_midi_machine.h"

#include "platform/sim/description.h"

namespace clockpipe::platform::sim {
namespace {

using nlohmann::json;

SimDestination readDestination(const json& value, const std::string& at) {
  const json& d = read::object(value, at,
                               {"name", "offline", "offline_after", "offline_status", "fail_after",
                                "send_status", "log", "tally"});
  SimDestination dest;
  // Three cases stay distinct: no member leaves the name unreadable, null makes it readable with
  // no value, and text makes it readable with that value.
  if (const json* v = read::member(d, "name")) {
    dest.nameReadable = true;
    if (!v->is_null()) dest.name = read::text(*v, at + ".name");
  }
  if (const json* v = read::member(d, "offline")) dest.offline = read::flag(*v, at + ".offline");
  // With 3 here, isOffline turns true once received reaches 3; with 0 it is true from the start.
  // The lower bound of 0 keeps the unsigned cast from changing the value.
  if (const json* v = read::member(d, "offline_after")) {
    dest.offlineAfter = std::uint64_t(read::integer(*v, at + ".offline_after", 0, INT64_MAX));
  }
  if (const json* v = read::member(d, "offline_status")) {
    dest.offlineStatus = read::status(*v, at + ".offline_status");
  }
  if (const json* v = read::member(d, "fail_after")) {
    dest.failAfter = std::uint64_t(read::integer(*v, at + ".fail_after", 0, INT64_MAX));
  }
  if (const json* v = read::member(d, "send_status")) {
    dest.sendStatus = read::status(*v, at + ".send_status");
    if (dest.sendStatus == noErr) machineFailed(at + ".send_status must not be 0");
    // This tests whether fail_after was given, not whether it is zero, so it must follow that
    // read: send_status alone sets the threshold to 0, while a given 5 stays 5.
    if (!dest.failAfter) dest.failAfter = 0;
  }
  if (const json* v = read::member(d, "log")) {
    dest.log = std::make_unique<PacketLog>(read::text(*v, at + ".log"));
  }
  if (const json* v = read::member(d, "tally")) {
    dest.tally = std::make_unique<PacketTally>(read::text(*v, at + ".tally"));
  }
  return dest;
}

}  // namespace

SimMidiMachine readMidiMachine(const json& description) {
  SimMidiMachine m;
  const json* midi = read::member(description, "midi");
  if (midi == nullptr) return m;
  const json& mm = read::object(*midi, "midi", {"destinations", "client_status", "port_status"});
  if (const json* v = read::member(mm, "client_status")) {
    m.clientStatus = read::status(*v, "midi.client_status");
  }
  if (const json* v = read::member(mm, "port_status")) {
    m.portStatus = read::status(*v, "midi.port_status");
  }
  if (const json* v = read::member(mm, "destinations")) {
    const json& list = read::list(*v, "midi.destinations");
    // Destinations are counted in 32 bits, and their references count up from 0x4D440001.
    if (list.size() > 0xFFFFFFFFull - 0x4D440001ull) {
      machineFailed("midi.destinations has more entries than 32-bit references can tell apart");
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      m.destinations.push_back(
          readDestination(list[i], "midi.destinations[" + std::to_string(i) + "]"));
    }
  }
  return m;
}

}  // namespace clockpipe::platform::sim
