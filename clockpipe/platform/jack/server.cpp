/*
 * Opens clients of a running JACK server and turns its port lists into plain strings and
 * per-client records. The shared state is one flag: openClient() hooks each client it opens to
 * onShutdown(), which raises the flag, and the lookups then return empty results instead of asking
 * a server that has gone. The waits go by a period counter that the caller's process callback
 * advances, so they succeed only for a client that is active.
 */
#include "platform/jack/server.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace clockpipe::platform::jack {
namespace {

// Raised on a libjack thread and lowered nowhere, so after a shutdown openClient() gives null for
// the rest of the process.
std::atomic<bool> stopped{false};

// JACK reports its own troubles (no server to connect to, above all) on standard error by
// default; the program's streams carry its protocol and nothing else.
void silent(const char*) {}

// Runs on a thread of libjack's.
void onShutdown(jack_status_t, const char*, void*) {
  stopped.store(true);
}

// Owns the array from jack_get_ports(), which is null when no port matches. A copy would free the
// same array twice, so copying is deleted.
struct PortList {
  const char** names;
  explicit PortList(const char** n) : names(n) {}
  ~PortList() {
    if (names != nullptr) jack_free(names);
  }
  PortList(const PortList&) = delete;
  PortList& operator=(const PortList&) = delete;
};

}  // namespace

jack_client_t* openClient(const char* name) {
  // The handlers are global to libjack and go in before the first open, which is where a missing
  // server would be reported.
  static const bool silenced = [] {
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    return true;
  }();
  (void)silenced;
  if (stopped.load()) return nullptr;
  jack_status_t status{};
  jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
  if (client != nullptr) jack_on_info_shutdown(client, onShutdown, nullptr);
  return client;
}

jack_client_t* queryClient() {
  // A failed first call is kept too: null then stays the answer for the whole process.
  static jack_client_t* const client = openClient("clockpipe");
  return client;
}

bool serverTurns(const std::atomic<std::uint64_t>& cycles, std::chrono::milliseconds limit) {
  const std::uint64_t seen = cycles.load(std::memory_order_acquire);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (cycles.load(std::memory_order_acquire) == seen) {
    if (stopped.load() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void leaveGraph(jack_client_t* client, const std::atomic<std::uint64_t>& cycles) {
  // A server that has gone keeps nothing of ours.
  if (client == nullptr || stopped.load() || !serverTurns(cycles, std::chrono::seconds(1))) {
    return;
  }
  jack_client_close(client);
}

bool serverStopped() {
  return stopped.load();
}

std::optional<std::string> clientUuid(jack_client_t* client, const std::string& name) {
  if (client == nullptr || stopped.load()) return std::nullopt;
  char* uuid = jack_get_uuid_for_client_name(client, name.c_str());
  if (uuid == nullptr) return std::nullopt;
  // Copied before the buffer, which is JACK's allocation, goes back through jack_free().
  std::string text = uuid;
  jack_free(uuid);
  return text;
}

bool serverAnswers(jack_client_t* client) {
  return clientUuid(client, jack_get_client_name(client)).has_value();
}

std::string clientOf(const jack_port_t* port, const char* fullName) {
  // Port names may hold colons of their own (PipeWire's do); client names do not.
  const std::size_t full = std::strlen(fullName);
  const char* shortName = port != nullptr ? jack_port_short_name(port) : nullptr;
  const std::size_t tail = shortName != nullptr ? std::strlen(shortName) : 0;
  // For "synth:in:1" with the short name "in:1", 10 - 4 - 1 = 5 is the colon and the client is
  // "synth". Testing tail + 1 <= full first keeps the unsigned subtraction from wrapping.
  if (shortName != nullptr && tail + 1 <= full && fullName[full - tail - 1] == ':') {
    return std::string(fullName, full - tail - 1);
  }
  const char* colon = std::strchr(fullName, ':');
  return colon == nullptr ? std::string(fullName) : std::string(fullName, colon);
}

std::vector<AudioClient> audioClients(jack_client_t* client) {
  std::vector<AudioClient> clients;
  if (client == nullptr || stopped.load()) return clients;
  const PortList ports(jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0));
  if (ports.names == nullptr) return clients;
  for (const char** p = ports.names; *p != nullptr; ++p) {
    jack_port_t* port = jack_port_by_name(client, *p);
    if (port == nullptr) continue;  // gone since the list was made
    const std::string owner = clientOf(port, *p);
    AudioClient* entry = nullptr;
    for (AudioClient& c : clients) {
      if (c.name == owner) entry = &c;
    }
    if (entry == nullptr) {
      clients.push_back(AudioClient{owner, {}, 0, false});
      // Taken after push_back(), which may move the vector; the pointer is good only within this
      // pass.
      entry = &clients.back();
    }
    const int flags = jack_port_flags(port);
    if (flags & JackPortIsInput) {
      entry->inputs.emplace_back(*p);
      // Physical inputs are playback; a capture port is an output and does not set this.
      if (flags & JackPortIsPhysical) entry->physical = true;
    } else if (flags & JackPortIsOutput) {
      entry->outputs += 1;
    }
  }
  return clients;
}

std::optional<AudioClient> audioClient(jack_client_t* client, const std::string& name) {
  for (AudioClient& c : audioClients(client)) {
    if (c.name == name) return std::move(c);
  }
  return std::nullopt;
}

std::vector<std::string> midiInputs(jack_client_t* client) {
  std::vector<std::string> names;
  if (client == nullptr || stopped.load()) return names;
  const PortList ports(jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput));
  if (ports.names == nullptr) return names;
  // The names are copied out before PortList frees the array.
  for (const char** p = ports.names; *p != nullptr; ++p) names.emplace_back(*p);
  return names;
}

}  // namespace clockpipe::platform::jack
