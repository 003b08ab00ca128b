// The process's connection to the JACK server and what the two halves read through it.
//
// Main thread only, except where a function says otherwise. Nothing here starts a server,
// and nothing JACK itself wants to say reaches our standard output or error.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace clockpipe::platform::jack {

// Opens a client of the server named by JACK_DEFAULT_SERVER (or the default one), without
// starting a server; null when none answers. JACK may hand out a changed name when `name` is
// taken. The server's shutdown is recorded for serverStopped().
jack_client_t* openClient(const char* name);

// The client every read goes through, "clockpipe", opened at the first call and kept for the
// process (the output unit plays on it too); null when no server answers.
jack_client_t* queryClient();

// Waits until `cycles` (a count of our periods) moves on; false when it has not within
// `limit`, or the server has stopped.
bool serverTurns(const std::atomic<std::uint64_t>& cycles, std::chrono::milliseconds limit);

// The process is about to end (the backend's `leave`): takes an active client out of the
// graph and closes it, so that a synchronous server does not wait for it after we are gone.
// A server that runs none of the client's periods (`cycles`) for a second is not asked at
// all, as the watchdog gives up on a device after a second: closing would wait on it for as
// long as it is frozen, and it finds us gone when it goes on. Nothing of the client may be
// used afterwards but by its own threads, which end.
void leaveGraph(jack_client_t* client, const std::atomic<std::uint64_t>& cycles);

// True once a client of ours has been told that the server went away. Any thread.
bool serverStopped();

// The server's identity for the client now named `name`; nothing when no such client exists,
// the server does not answer, or it gives the client none (PipeWire's JACK gives none to the
// sink it presents as "system"). A round trip to the server.
std::optional<std::string> clientUuid(jack_client_t* client, const std::string& name);

// True when the server still answers requests (a client of ours can be looked up).
bool serverAnswers(jack_client_t* client);

// The client part of a full port name.
std::string clientOf(const jack_port_t* port, const char* fullName);

// One client's audio ports as the server has them now.
struct AudioClient {
  std::string name;
  std::vector<std::string> inputs;  // full port names, in the server's order
  std::uint32_t outputs = 0;
  bool physical = false;  // owns physical playback ports
};

// Every client that owns audio ports, in the order of their first port.
std::vector<AudioClient> audioClients(jack_client_t* client);

// The ports of one client, by its current name; nothing when it owns no audio port.
std::optional<AudioClient> audioClient(jack_client_t* client, const std::string& name);

// Full names of the MIDI input ports of all clients, in the server's order.
std::vector<std::string> midiInputs(jack_client_t* client);

}  // namespace clockpipe::platform::jack
