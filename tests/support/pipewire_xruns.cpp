/*
 * Connects to the daemon as a PipeWire client with a loop thread of its own, binds the profiler
 * and keeps, for each driver, the first and the latest xrun counter reported. The constructor
 * registers the listeners under the loop lock and uses round trips to learn that the profiler was
 * found and bound. Reports then arrive on the loop's thread and update the map under a mutex.
 * count() makes one more round trip before it adds up the growth.
 */
#include "pipewire_xruns.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace marquell::test {

// The listeners get this object's address as their data and link its hooks into their lists, so it
// must stay in one place until the loop has stopped. The loop lock guards lastDone and profiler;
// `lock` guards only the drivers map.
struct XrunCounter::State {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_proxy* profiler = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook profilerListener{};
  int lastDone = -1;

  std::mutex lock;
  // Per driver: its count when first seen, and its latest.
  std::map<std::string, std::pair<std::int32_t, std::int32_t>> drivers;

  // The events below run on the loop's thread.
  static void done(void* data, std::uint32_t id, int seq) {
    auto* s = static_cast<State*>(data);
    if (id != PW_ID_CORE) return;
    // Wakes roundTrip(), which compares this number with the one it is waiting for.
    s->lastDone = seq;
    pw_thread_loop_signal(s->loop, false);
  }

  static void global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                     const spa_dict*) {
    // Static because the listener keeps a pointer to this table after the function returns.
    static const pw_profiler_events events = {
        .version = PW_VERSION_PROFILER_EVENTS,
        .profile = &State::profile,
    };
    auto* s = static_cast<State*>(data);
    // Only the first profiler announced is bound; other objects are ignored.
    if (s->profiler != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0) return;
    s->profiler = static_cast<pw_proxy*>(
        pw_registry_bind(s->registry, id, PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
    if (s->profiler != nullptr) {
      pw_profiler_add_listener(reinterpret_cast<pw_profiler*>(s->profiler), &s->profilerListener,
                               &events, s);
    }
  }

  // One report: a struct of objects, one for each driver's last cycles.
  static void profile(void* data, const spa_pod* pod) {
    auto* s = static_cast<State*>(data);
    if (!spa_pod_is_struct(pod)) return;
    const void* body = SPA_POD_CONTENTS(spa_pod_struct, pod);
    const std::uint32_t size = SPA_POD_BODY_SIZE(pod);
    for (auto* o = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, o);
         o = static_cast<const spa_pod*>(spa_pod_next(o))) {
      if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler)) continue;
      // Stays -1 when the object carries no readable info property, and the object is then skipped
      // below.
      std::int32_t xruns = -1;
      std::string driver;
      const spa_pod_prop* p = nullptr;
      SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(o), p) {
        if (p->key == SPA_PROFILER_info) {
          std::int64_t counter = 0;
          float fast = 0, medium = 0, slow = 0;
          // The xrun counter is the fifth value, so the four before it have to be parsed to reach
          // it.
          spa_pod_parse_struct(&p->value, SPA_POD_Long(&counter), SPA_POD_Float(&fast),
                               SPA_POD_Float(&medium), SPA_POD_Float(&slow), SPA_POD_Int(&xruns));
        } else if (p->key == SPA_PROFILER_driverBlock) {
          std::int32_t id = 0;
          const char* name = nullptr;
          spa_pod_parse_struct(&p->value, SPA_POD_Int(&id), SPA_POD_String(&name));
          driver = name != nullptr ? name : std::to_string(id);
        }
      }
      if (xruns < 0) continue;
      const std::lock_guard<std::mutex> hold(s->lock);
      // The first report sets both numbers, so xruns from before it are not counted. Reports of 7,
      // 7 and 9 leave the pair (7, 9), which count() turns into 2.
      auto [at, fresh] = s->drivers.try_emplace(driver, xruns, xruns);
      if (!fresh) at->second.second = xruns;
    }
  }

  // Call with the loop lock held and from outside the loop's thread: the wait releases the lock so
  // that events can be handled. The daemon answers in order, so once the matching done event is
  // in, the events it sent earlier have been handled too. Returns false when five seconds pass
  // without it.
  bool roundTrip() {
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    timespec deadline{};
    pw_thread_loop_get_time(loop, &deadline, 5 * SPA_NSEC_PER_SEC);
    // A loop, because a wake-up may belong to another sync or to none.
    while (lastDone != seq) {
      if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) return false;
    }
    return true;
  }
};

XrunCounter::XrunCounter(const PipeWireDaemon& daemon) : state_(std::make_unique<State>()) {
  // A function-local static runs pw_init once per process, even with several counters or threads.
  static const bool initialised = [] {
    pw_init(nullptr, nullptr);
    return true;
  }();
  (void)initialised;
  static const pw_core_events coreEvents = {
      .version = PW_VERSION_CORE_EVENTS,
      .info = nullptr,
      .done = &State::done,
      .ping = nullptr,
      .error = nullptr,
      .remove_id = nullptr,
      .bound_id = nullptr,
      .add_mem = nullptr,
      .remove_mem = nullptr,
  };
  static const pw_registry_events registryEvents = {
      .version = PW_VERSION_REGISTRY_EVENTS,
      .global = &State::global,
      .global_remove = nullptr,
  };
  State& s = *state_;
  s.loop = pw_thread_loop_new("xruns", nullptr);
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  // The profiler's messages are an extension of the protocol, loaded on demand.
  pw_context_load_module(s.context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
  // From here the loop runs on its own thread, so the calls that follow need its lock.
  pw_thread_loop_start(s.loop);
  pw_thread_loop_lock(s.loop);
  // The daemon by its socket's path, whatever this process's environment says.
  const std::string socket = daemon.runtimeDir() + "/pipewire-0";
  s.core = pw_context_connect(s.context,
                              pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
  bool found = false;
  if (s.core != nullptr) {
    pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);
    s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(s.registry, &s.registryListener, &registryEvents, &s);
    // The first round trip brings in the list of existing objects, and with it the bind in
    // global(); a null profiler after that means the daemon has none. The second confirms that the
    // daemon has handled the bind.
    found = s.roundTrip() && s.profiler != nullptr && s.roundTrip();
  }
  pw_thread_loop_unlock(s.loop);
  if (!found) throw std::runtime_error("the PipeWire daemon has no profiler to count xruns with");
}

XrunCounter::~XrunCounter() {
  State& s = *state_;
  // Joins the loop's thread, so it must be called without the loop lock. No callback can run
  // afterwards, and the rest is taken down without locking: proxies before their connection, then
  // the context, then the loop it uses.
  pw_thread_loop_stop(s.loop);
  if (s.profiler != nullptr) pw_proxy_destroy(s.profiler);
  if (s.registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
  if (s.core != nullptr) pw_core_disconnect(s.core);
  pw_context_destroy(s.context);
  pw_thread_loop_destroy(s.loop);
}

std::uint64_t XrunCounter::count() {
  State& s = *state_;
  pw_thread_loop_lock(s.loop);
  (void)s.roundTrip();
  pw_thread_loop_unlock(s.loop);
  const std::lock_guard<std::mutex> hold(s.lock);
  std::uint64_t total = 0;
  for (const auto& [name, counts] : s.drivers) {
    // A counter that stood still or went down adds nothing, which also keeps the unsigned sum from
    // wrapping.
    if (counts.second > counts.first) total += std::uint64_t(counts.second - counts.first);
  }
  return total;
}

}  // namespace marquell::test
