/*
 * Keeps a live model of the PipeWire daemon's nodes, ports, links, devices and clock settings.
 * open() starts a loop thread, connects and waits in round trips for the first picture; from then
 * on events on that thread change the model through update(). onGlobal() enters what the registry
 * announces and binds the few objects whose details it lacks, Bound's callbacks fill those in by
 * id, and onGlobalRemove() undoes both. wake() makes waitLocked() test its condition again. The
 * connection is tried once per process and kept when it succeeds.
 */
#include "platform/pipewire/graph.h"

#include <pipewire/extensions/metadata.h>
#include <spa/param/latency-utils.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace clockpipe::platform::pipewire {
namespace {

using namespace std::chrono_literals;

// Long enough for a daemon on a loaded machine, short enough that a frozen one does not hold
// a listing for long before the next system is tried.
constexpr auto kAnswerLimit = 2000ms;
// Counts the first round trip too, so at most four follow it, each with its own kAnswerLimit.
constexpr int kSettleRounds = 5;

// Set only after open() has succeeded, so existing() can look for the graph without causing a
// connection attempt.
std::atomic<Graph*> made{nullptr};

std::string text(const char* value) {
  return value != nullptr ? std::string(value) : std::string();
}

std::uint32_t number(const char* value, std::uint32_t otherwise) {
  if (value == nullptr || *value == '\0') return otherwise;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(value, &end, 10);
  // strtoull reads "-1" as its largest value, which the range test turns down just as it does
  // 4294967296; "48000x" fails on what is left after the digits. In each case the caller gets
  // `otherwise`.
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFull) return otherwise;
  return static_cast<std::uint32_t>(n);
}

// Daemons older than object serials give none; ids alone would be reused, so each global
// then gets a serial of our own, beyond the daemon's range.
std::uint64_t serialOf(const spa_dict* props) {
  static std::uint64_t own = 0;
  if (const char* s = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL)) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(s, &end, 10);
    if (errno == 0 && *end == '\0') return n;
  }
  // The top bit keeps these apart from daemon serials below 2^63; the first one is 2^63 + 1.
  return (std::uint64_t{1} << 63) | ++own;
}

bool isDeviceClass(const std::string& mediaClass) {
  return mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex";
}

// The node name in a default.audio.sink value: {"name":"alsa_output..."}.
std::string defaultName(const char* value) {
  if (value == nullptr) return {};
  // Parsed with exceptions off: bad JSON gives a discarded value, which is no object. A throw here
  // would have to pass through libpipewire's C frames.
  const nlohmann::json v = nlohmann::json::parse(value, nullptr, false);
  if (!v.is_object()) return {};
  const auto name = v.find("name");
  return name != v.end() && name->is_string() ? name->get<std::string>() : std::string();
}

}  // namespace

std::uint32_t Clock::graphRate() const {
  // Zero means unset at each step: with no forced rate, a rate of 44100 and a default of 48000,
  // the answer is 44100. It is 0 when nothing is known yet.
  if (forceRate != 0) return forceRate;
  if (rate != 0) return rate;
  return defaultRate;
}

std::uint32_t Clock::quantumFor(std::uint32_t frames) const {
  // A forced quantum ignores both the request and the limits. Otherwise 64 frames with a minimum
  // of 128 become 128; the maximum is applied last, so it wins if the two limits cross.
  if (forceQuantum != 0) return forceQuantum;
  std::uint32_t q = frames;
  if (minQuantum != 0 && q < minQuantum) q = minQuantum;
  if (maxQuantum != 0 && q > maxQuantum) q = maxQuantum;
  return q;
}

// ---- Objects followed beyond what the registry says ---------------------------------------

struct Graph::Bound {
  Graph* graph;
  std::uint32_t id;
  BoundKind kind;
  pw_proxy* proxy;
  // Linked into the proxy's listener list by address, so a Bound must stay where it is until the
  // hook is removed.
  spa_hook listener{};

  // The events below run on the loop's thread.
  static void nodeInfo(void* data, const pw_node_info* info) {
    auto* b = static_cast<Bound*>(data);
    // Properties count only when the mask says they changed; other info events leave the stored
    // api alone.
    if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) return;
    const std::string api = text(spa_dict_lookup(info->props, PW_KEY_DEVICE_API));
    b->graph->update([&](Model& m) {
      // Looked up rather than indexed, so an event for an id no longer in the model does not
      // create an empty node.
      if (auto n = m.nodes.find(b->id); n != m.nodes.end()) n->second.api = api;
    });
  }

  static void portParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                        const spa_pod* param) {
    auto* b = static_cast<Bound*>(data);
    spa_latency_info info;
    // The parse fills `info`, so its result is tested before any field is read.
    if (id != SPA_PARAM_Latency || param == nullptr || spa_latency_parse(param, &info) < 0) return;
    // A sink's inputs report, in the input direction, what lies between them and the ear.
    if (info.direction != SPA_DIRECTION_INPUT) return;
    b->graph->update([&](Model& m) {
      if (auto p = m.ports.find(b->id); p != m.ports.end()) {
        // Only the upper bounds are kept, which describe the longest path. The three parts add up:
        // a share of the quantum, samples at the graph's rate, and nanoseconds.
        p->second.latency = Latency{info.max_quantum, info.max_rate, info.max_ns};
      }
    });
  }

  static int metadataProperty(void* data, std::uint32_t subject, const char* key, const char*,
                              const char* value) {
    auto* b = static_cast<Bound*>(data);
    // Global defaults and settings hang on the core's id; entries for other subjects concern
    // single objects.
    if (subject != PW_ID_CORE) return 0;
    const std::string k = text(key);
    b->graph->update([&](Model& m) {
      if (b->kind == BoundKind::DefaultMetadata) {
        // A null key means that all of the subject's properties were cleared. The value is null
        // then, as it is when one key is removed, and defaultName() turns that into an empty name.
        if (key == nullptr || k == "default.audio.sink") m.defaultSink = defaultName(value);
        return;
      }
      Clock& c = m.clock;
      if (key == nullptr) {
        // The default rate comes from the core's info and not from this metadata, so it outlives
        // the clearing of the settings.
        const std::uint32_t daemonDefault = c.defaultRate;
        c = Clock{};
        c.defaultRate = daemonDefault;
      } else if (k == "clock.rate") {
        // A removed setting arrives with a null value and becomes 0, which graphRate() and
        // quantumFor() read as unset.
        c.rate = number(value, 0);
      } else if (k == "clock.force-rate") {
        c.forceRate = number(value, 0);
      } else if (k == "clock.min-quantum") {
        c.minQuantum = number(value, 0);
      } else if (k == "clock.max-quantum") {
        c.maxQuantum = number(value, 0);
      } else if (k == "clock.force-quantum") {
        c.forceQuantum = number(value, 0);
      }
    });
    return 0;
  }
};

// ---- The connection -----------------------------------------------------------------------

Graph* Graph::connection() {
  // A failed attempt is remembered as null and not repeated. A graph that opened is never deleted,
  // so its address stays good for the loop's thread.
  static Graph* const graph = [] {
    auto* g = new Graph;
    if (!g->open()) {
      delete g;
      return static_cast<Graph*>(nullptr);
    }
    made.store(g);
    return g;
  }();
  return graph;
}

Graph* Graph::existing() {
  return made.load();
}

bool Graph::open() {
  static const bool initialised = [] {
    pw_init(nullptr, nullptr);
    // libpipewire reports its own troubles (no daemon to connect to, above all) on standard
    // error; the program's streams carry its protocol and nothing else.
    pw_log_set_level(SPA_LOG_LEVEL_NONE);
    return true;
  }();
  (void)initialised;

  loop_ = pw_thread_loop_new("clockpipe-pw", nullptr);
  if (loop_ == nullptr) return false;
  // The real-time client settings, as PipeWire's own players use: the stream's data thread
  // gets real-time priority where the system grants it.
  context_ = pw_context_new(
      pw_thread_loop_get_loop(loop_),
      pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", "log.level", "0", nullptr), 0);
  // The loop starts only if there is a context. On failure the context goes before the loop it was
  // built on.
  if (context_ == nullptr || pw_thread_loop_start(loop_) != 0) {
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    return false;
  }

  // Static because libpipewire keeps the pointer to the table, not a copy, for as long as the
  // listener is attached.
  static const pw_core_events coreEvents = {
      .version = PW_VERSION_CORE_EVENTS,
      .info = &Graph::onCoreInfo,
      .done = &Graph::onCoreDone,
      .ping = nullptr,
      .error = &Graph::onCoreError,
      .remove_id = nullptr,
      .bound_id = nullptr,
      .add_mem = nullptr,
      .remove_mem = nullptr,
  };
  static const pw_registry_events registryEvents = {
      .version = PW_VERSION_REGISTRY_EVENTS,
      .global = &Graph::onGlobal,
      .global_remove = &Graph::onGlobalRemove,
  };

  // The loop's thread is already running. Holding its lock from the connect until the first wait
  // means that no event is dispatched before the listeners are in place.
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect(context_, nullptr, 0);
  bool answered = false;
  if (core_ != nullptr) {
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    // The first round trip brings every global; objects bound on the way answer in the
    // next one, and so on until a round trip binds nothing new.
    answered = roundTripLocked(kAnswerLimit);
    // If the first trip bound six objects, the second brings their details; it stops there unless
    // that trip bound more. A later trip that times out only ends the loop: the graph still counts
    // as answered, with what it has.
    for (int round = 1; answered && round < kSettleRounds; ++round) {
      const int before = bindsSent_;
      if (!roundTripLocked(kAnswerLimit) || bindsSent_ == before) break;
    }
  }
  if (!answered) {
    if (core_ != nullptr) pw_core_disconnect(core_);
    core_ = nullptr;
    // Unlocked before the stop, which joins the loop's thread; that thread needs the lock to
    // finish.
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
    return false;
  }
  pw_thread_loop_unlock(loop_);
  return true;
}

// Call with the loop's lock held. The wait gives the lock up while it sleeps, which is what lets
// events run and change what `done` looks at.
bool Graph::waitLocked(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  timespec deadline{};
  // An absolute time, so wake-ups for other events do not stretch the limit.
  pw_thread_loop_get_time(loop_, &deadline,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
  while (!done()) {
    if (gone()) return false;
    // The condition is tested once more on timeout, as it may have come true just before the
    // deadline.
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) return done();
  }
  return true;
}

bool Graph::roundTripLocked(std::chrono::milliseconds limit) {
  if (core_ == nullptr) return false;
  // The daemon answers a sync after the requests sent before it, so its done event marks their
  // replies as delivered. The answer cannot slip past between this line and the wait, because the
  // lock is held.
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  return waitLocked([&] { return lastDone_ == seq; }, limit);
}

void Graph::wake() {
  // False means that the loop's thread does not wait for a waiter to accept the signal, so an
  // event with nobody waiting costs nothing.
  pw_thread_loop_signal(loop_, false);
}

// ---- Events, on the loop's thread ---------------------------------------------------------

void Graph::onCoreInfo(void* data, const pw_core_info* info) {
  auto* g = static_cast<Graph*>(data);
  if (info == nullptr || info->props == nullptr) return;
  // Zero stands for a property that is absent or unreadable.
  const std::uint32_t rate = number(spa_dict_lookup(info->props, "default.clock.rate"), 0);
  const std::uint32_t lo = number(spa_dict_lookup(info->props, "default.clock.min-quantum"), 0);
  const std::uint32_t hi = number(spa_dict_lookup(info->props, "default.clock.max-quantum"), 0);
  g->update([&](Model& m) {
    if (rate != 0) m.clock.defaultRate = rate;
    // The settings metadata says the same and more, and follows changes; these stand in until
    // it has spoken.
    if (m.clock.minQuantum == 0) m.clock.minQuantum = lo;
    // If the settings have already given 1024, a core info that says 2048 changes nothing.
    if (m.clock.maxQuantum == 0) m.clock.maxQuantum = hi;
  });
}

void Graph::onCoreDone(void* data, std::uint32_t id, int seq) {
  auto* g = static_cast<Graph*>(data);
  if (id != PW_ID_CORE) return;
  // Written and read under the loop's lock, so a plain integer is enough.
  g->lastDone_ = seq;
  g->wake();
}

void Graph::onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
  auto* g = static_cast<Graph*>(data);
  // The daemon hung up (it ended, or was killed): the machine is empty from now on.
  if (id == PW_ID_CORE && res == -EPIPE) {
    // Only this error empties the model; others, such as one about a single object, leave it as it
    // is.
    g->update([](Model& m) {
      m.gone = true;
      m.nodes.clear();
      m.ports.clear();
      m.links.clear();
      m.deviceApis.clear();
      m.defaultSink.clear();
    });
  }
  // Without this, a wait under way when the daemon hangs up would last until its deadline.
  g->wake();
}

void Graph::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                     std::uint32_t version, const spa_dict* props) {
  auto* g = static_cast<Graph*>(data);
  if (type == nullptr || props == nullptr) return;
  const auto get = [&](const char* key) { return spa_dict_lookup(props, key); };
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    Node n;
    n.serial = serialOf(props);
    n.name = text(get(PW_KEY_NODE_NAME));
    n.description = text(get(PW_KEY_NODE_DESCRIPTION));
    n.mediaClass = text(get(PW_KEY_MEDIA_CLASS));
    // 0 is a valid id, so a missing one needs SPA_ID_INVALID.
    n.device = number(get(PW_KEY_DEVICE_ID), SPA_ID_INVALID);
    // Read before the node is moved into the model on the next line, which leaves `n` without
    // dependable contents. The node goes in before the bind so that nodeInfo() finds it.
    const bool device = isDeviceClass(n.mediaClass);
    g->update([&](Model& m) { m.nodes[id] = std::move(n); });
    // Only the node's full properties say whether hardware stands behind it.
    if (device)
      g->bind(id, type, std::min<std::uint32_t>(version, PW_VERSION_NODE), BoundKind::Node);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    Port p;
    p.serial = serialOf(props);
    p.node = number(get(PW_KEY_NODE_ID), SPA_ID_INVALID);
    p.index = number(get(PW_KEY_PORT_ID), 0);
    p.input = text(get(PW_KEY_PORT_DIRECTION)) == "in";
    p.monitor = text(get(PW_KEY_PORT_MONITOR)) == "true";
    p.name = text(get(PW_KEY_PORT_NAME));
    p.dsp = text(get(PW_KEY_FORMAT_DSP));
    p.channel = text(get(PW_KEY_AUDIO_CHANNEL));
    // Only audio inputs are followed for latency; as with nodes, the test comes before the move.
    const bool latency = p.input && p.dsp == kAudioDsp;
    g->update([&](Model& m) { m.ports[id] = std::move(p); });
    if (latency)
      g->bind(id, type, std::min<std::uint32_t>(version, PW_VERSION_PORT), BoundKind::Port);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    const Link l{number(get(PW_KEY_LINK_OUTPUT_NODE), SPA_ID_INVALID),
                 number(get(PW_KEY_LINK_OUTPUT_PORT), SPA_ID_INVALID),
                 number(get(PW_KEY_LINK_INPUT_NODE), SPA_ID_INVALID),
                 number(get(PW_KEY_LINK_INPUT_PORT), SPA_ID_INVALID)};
    g->update([&](Model& m) { m.links[id] = l; });
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
    const std::string api = text(get(PW_KEY_DEVICE_API));
    g->update([&](Model& m) { m.deviceApis[id] = api; });
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const std::string name = text(get(PW_KEY_METADATA_NAME));
    // The lower of the daemon's version and the one these headers know, so neither side is asked
    // for an interface it lacks.
    const std::uint32_t v = std::min<std::uint32_t>(version, PW_VERSION_METADATA);
    if (name == "default") g->bind(id, type, v, BoundKind::DefaultMetadata);
    if (name == "settings") g->bind(id, type, v, BoundKind::SettingsMetadata);
  }
}

void Graph::onGlobalRemove(void* data, std::uint32_t id) {
  auto* g = static_cast<Graph*>(data);
  // The event gives no type, so the id is erased from each map; ids are shared by all types and
  // the other erases do nothing.
  g->update([&](Model& m) {
    m.nodes.erase(id);
    m.ports.erase(id);
    m.links.erase(id);
    m.deviceApis.erase(id);
  });
  if (const auto b = g->bound_.find(id); b != g->bound_.end()) {
    // The hook lives inside the Bound and refers to the proxy's list, so it is unhooked first,
    // then the proxy is destroyed and the memory freed.
    spa_hook_remove(&b->second->listener);
    pw_proxy_destroy(b->second->proxy);
    delete b->second;
    // The daemon reuses ids: an entry left here would make bind() ignore the next object with this
    // one.
    g->bound_.erase(b);
  }
  g->wake();
}

void Graph::bind(std::uint32_t id, const char* type, std::uint32_t version, BoundKind kind) {
  static const pw_node_events nodeEvents = {
      .version = PW_VERSION_NODE_EVENTS,
      .info = &Bound::nodeInfo,
      .param = nullptr,
  };
  static const pw_port_events portEvents = {
      .version = PW_VERSION_PORT_EVENTS,
      .info = nullptr,
      .param = &Bound::portParam,
  };
  static const pw_metadata_events metadataEvents = {
      .version = PW_VERSION_METADATA_EVENTS,
      .property = &Bound::metadataProperty,
  };
  // One proxy for each id; a second would overwrite the entry and lose the first.
  if (bound_.count(id) != 0) return;
  auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
  if (proxy == nullptr) return;
  auto* b = new Bound{this, id, kind, proxy};
  switch (kind) {
    case BoundKind::Node:
      pw_node_add_listener(reinterpret_cast<pw_node*>(proxy), &b->listener, &nodeEvents, b);
      break;
    case BoundKind::Port: {
      pw_port_add_listener(reinterpret_cast<pw_port*>(proxy), &b->listener, &portEvents, b);
      std::uint32_t ids[] = {SPA_PARAM_Latency};
      // Port parameters have to be asked for. The subscription brings the current latency and
      // later changes, while node info and metadata arrive once a listener is attached.
      pw_port_subscribe_params(reinterpret_cast<pw_port*>(proxy), ids, 1);
      break;
    }
    case BoundKind::DefaultMetadata:
    case BoundKind::SettingsMetadata:
      pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(proxy), &b->listener, &metadataEvents,
                               b);
      break;
  }
  bound_[id] = b;
  // Counted only when a proxy was made: open() compares this number across a round trip to see
  // whether another is needed for the replies.
  ++bindsSent_;
}

}  // namespace clockpipe::platform::pipewire
