// The process's connection to the JACK server and what the two halves read through it.
//
// Main thread only, except where a function says otherwise. Nothing here starts a server,
// and nothing JACK itself wants to say reaches our standard output or error.
#pragma once

#include <jack/jack.h>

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
// process (the output unit plays on it too); null when no server answers, and once the
// process has left the server.
jack_client_t* queryClient();

// The process is about to end (the backend's `leave`): closes the query client when it was
// opened, which takes it, and the output unit with it, out of the graph. Waits on the server.
void leaveServer();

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
