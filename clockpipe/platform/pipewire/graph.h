// The process's connection to the PipeWire daemon, and the graph as the daemon's own
// notifications describe it.
//
// libpipewire runs its loop on a thread of its own (a pw_thread_loop); the registry, node,
// port and metadata events arrive there and are recorded in a Model under the graph's own
// lock, which is held for copies and small updates only. Reads of the two halves take that
// lock and nothing else, so no read waits for the daemon: a frozen daemon leaves the model
// as it was, a daemon that has gone marks it gone. Calls into libpipewire (streams, filters,
// links) are made on the main thread under the loop's lock.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace clockpipe::platform::pipewire {

// Ids of the daemon are reused once an object has gone; its serial never is.
struct Node {
  std::uint64_t serial = 0;
  std::string name;         // node.name: what pw-link, wpctl and pw-record --target show
  std::string description;  // node.description: what desktop mixers show
  std::string mediaClass;
  std::string api;  // device.api of the node itself (its full properties)
  std::uint32_t device = SPA_ID_INVALID;
};

// A port's latency towards the end of the graph it feeds (a sink's inputs: the hardware).
struct Latency {
  float quantum = 0;  // in periods of the graph
  std::uint32_t frames = 0;
  std::uint64_t nanoseconds = 0;
};

struct Port {
  std::uint64_t serial = 0;
  std::uint32_t node = SPA_ID_INVALID;
  std::uint32_t index = 0;  // port.id: its place among its node's ports of its direction
  bool input = false;
  bool monitor = false;
  std::string name;     // port.name
  std::string dsp;      // format.dsp: what flows through it
  std::string channel;  // audio.channel: its position ("FL", "AUX3", ...)
  Latency latency;
};

struct Link {
  std::uint32_t outputNode = SPA_ID_INVALID;
  std::uint32_t outputPort = SPA_ID_INVALID;
  std::uint32_t inputNode = SPA_ID_INVALID;
  std::uint32_t inputPort = SPA_ID_INVALID;
};

// What the graph's clock settings say (the "settings" metadata, else the daemon's defaults);
// 0 where nothing was said.
struct Clock {
  std::uint32_t rate = 0;
  std::uint32_t forceRate = 0;
  std::uint32_t defaultRate = 0;  // the daemon's default.clock.rate
  std::uint32_t minQuantum = 0;
  std::uint32_t maxQuantum = 0;
  std::uint32_t forceQuantum = 0;

  // The rate streams play at now.
  std::uint32_t graphRate() const;
  // The period the graph gives a node that asks for `frames`.
  std::uint32_t quantumFor(std::uint32_t frames) const;
};

struct Model {
  bool gone = false;  // the daemon hung up: nothing is there any more
  std::map<std::uint32_t, Node> nodes;
  std::map<std::uint32_t, Port> ports;
  std::map<std::uint32_t, Link> links;
  std::map<std::uint32_t, std::string> deviceApis;  // device id → device.api
  std::string defaultSink;                          // node.name of default.audio.sink
  Clock clock;
};

// The audio format a port carries, as format.dsp names it.
inline constexpr const char* kAudioDsp = "32 bit float mono audio";
inline constexpr const char* kMidiDsp = "8 bit raw midi";

class Graph {
 public:
  // The connection, made at the first call: a daemon that does not answer within a bounded
  // time counts as absent (null), and so does one that has gone since. Main thread.
  static Graph* connection();
  // The connection made so far, without trying to make one: for the end of the process.
  static Graph* existing();

  // A copy of what `read` takes from the model, under the model's lock. Any thread but a
  // real-time one.
  template <typename F>
  auto read(F&& reader) const {
    std::lock_guard<std::mutex> hold(modelLock_);
    return reader(model_);
  }
  bool gone() const {
    return read([](const Model& m) { return m.gone; });
  }

  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }
  pw_context* context() const { return context_; }

  // With the loop's lock held: waits until `done` holds, the daemon has gone or `limit` has
  // passed; true when `done` holds. The loop's lock is released while waiting.
  bool waitLocked(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // With the loop's lock held: one round trip to the daemon, so that everything it sent
  // before has been handled; false when it does not come back within `limit`.
  bool roundTripLocked(std::chrono::milliseconds limit);
  // Wakes the main thread's waitLocked. On the loop's thread.
  void wake();

  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

 private:
  Graph() = default;
  bool open();

  // A proxy of ours for an object whose full state we follow.
  enum class BoundKind { Node, Port, DefaultMetadata, SettingsMetadata };
  struct Bound;
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                       std::uint32_t version, const spa_dict* props);
  static void onGlobalRemove(void* data, std::uint32_t id);
  static void onCoreInfo(void* data, const pw_core_info* info);
  static void onCoreDone(void* data, std::uint32_t id, int seq);
  static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
  void bind(std::uint32_t id, const char* type, std::uint32_t version, BoundKind kind);

  template <typename F>
  void update(F&& change) {
    std::lock_guard<std::mutex> hold(modelLock_);
    change(model_);
  }

  mutable std::mutex modelLock_;
  Model model_;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  std::map<std::uint32_t, Bound*> bound_;  // the loop thread's alone
  int lastDone_ = -1;                      // under the loop's lock
  int bindsSent_ = 0;                      // under the loop's lock
};

}  // namespace clockpipe::platform::pipewire
