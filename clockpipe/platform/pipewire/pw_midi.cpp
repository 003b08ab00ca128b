// The MIDI half: the graph's MIDI input ports are destinations, and a filter of our own with
// one MIDI output port writes each sent packet one period after it arrived, at the same
// offset within the period, so the delay is constant and the spacing between lines is kept.
#include <spa/control/control.h>
#include <spa/pod/builder.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipewire/graph.h"
#include "platform/pipewire/pipewire.h"
#include "platform/spsc_queue.h"

namespace clockpipe::platform::pipewire {
namespace {

using namespace std::chrono_literals;

constexpr MIDIEndpointRef kFirstDestination = 0x50570001;  // 'PW..'
constexpr MIDIClientRef kClient = 0x50430001;              // 'PC..'
constexpr MIDIPortRef kPort = 0x50500001;                  // 'PP..'

// The filter is in the graph, and a link of ours is running, within this time.
constexpr auto kConnectLimit = 5000ms;
// Telling the daemon that the filter has gone: beyond this the daemon is taken for frozen.
constexpr auto kLeaveLimit = 500ms;
// The period assumed until the graph has run us once.
constexpr std::int64_t kFirstPeriodNs = 1024 * 1000000000LL / 48000;

std::int64_t monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void sleepMillis(long ms) {
  const timespec t{0, ms * 1000000};
  nanosleep(&t, nullptr);
}

// One packet on its way to the process thread.
struct Outgoing {
  std::int64_t due;    // monotonic time at which it is written
  std::int64_t delay;  // the period it waits, from its arrival to `due`
  std::uint16_t length;
  std::uint8_t data[256];
};

// About five seconds of lines at 200 a second: far more than one period ever holds.
using Outbox = SpscQueue<Outgoing, 1024>;

struct Destination {
  std::uint32_t port;  // the port's id while it exists
  std::uint64_t serial;
  std::uint32_t node;
  std::string name;  // "node:port", as pw-link shows it
};

// The filter of our own with its one output port. Shared with the process thread: the queue,
// the counters and `port`, set before the filter is connected.
class Sender {
 public:
  explicit Sender(Graph& graph) : graph_(graph) {}
  ~Sender() { leave(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  Outbox outbox;
  std::atomic<std::int64_t> periodNs{kFirstPeriodNs};
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> failedWrites{0};

  bool create(const std::string& name) {
    static const pw_filter_events events = {
        .version = PW_VERSION_FILTER_EVENTS,
        .destroy = nullptr,
        .state_changed = &Sender::stateChanged,
        .io_changed = nullptr,
        .param_changed = nullptr,
        .add_buffer = nullptr,
        .remove_buffer = nullptr,
        .process = &Sender::process,
        .drained = nullptr,
        .command = nullptr,
    };
    pw_thread_loop_lock(graph_.loop());
    filter_ =
        pw_filter_new(graph_.core(), name.c_str(),
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Midi", PW_KEY_MEDIA_CATEGORY,
                                        "Playback", PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_APP_NAME,
                                        "clockpipe", PW_KEY_NODE_WANT_DRIVER, "true", nullptr));
    if (filter_ != nullptr) pw_filter_add_listener(filter_, &listener_, &events, this);
    pw_thread_loop_unlock(graph_.loop());
    return filter_ != nullptr;
  }

  // Adds the output port and joins the graph; true once the port is there to be linked.
  bool addPort(const std::string& name) {
    pw_thread_loop_lock(graph_.loop());
    port_ = pw_filter_add_port(
        filter_, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, kMidiDsp, PW_KEY_PORT_NAME, name.c_str(), nullptr),
        nullptr, 0);
    bool ready =
        port_ != nullptr && pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) >= 0;
    ready = ready && graph_.waitLocked(
                         [&] {
                           const int s = state_.load();
                           return s == PW_FILTER_STATE_PAUSED || s == PW_FILTER_STATE_STREAMING ||
                                  s == PW_FILTER_STATE_ERROR;
                         },
                         kConnectLimit);
    ready = ready && state_.load() != PW_FILTER_STATE_ERROR;
    if (ready) node_ = pw_filter_get_node_id(filter_);
    // The port's own id, which a link needs, comes with the registry's news of it.
    ready =
        ready && graph_.waitLocked([&] { return ownPort(name) != SPA_ID_INVALID; }, kConnectLimit);
    if (ready) portId_ = ownPort(name);
    pw_thread_loop_unlock(graph_.loop());
    return ready;
  }

  bool connected() const { return port_ != nullptr && portId_ != SPA_ID_INVALID; }

  // Links our port to the destination's and waits until data flows through the link; a
  // line sent before would be written into a port that leads nowhere.
  bool linkTo(const Destination& d) {
    pw_thread_loop_lock(graph_.loop());
    dropLinkLocked();
    static const pw_link_events linkEvents = {
        .version = PW_VERSION_LINK_EVENTS,
        .info = &Sender::linkInfo,
    };
    static const pw_proxy_events proxyEvents = {
        .version = PW_VERSION_PROXY_EVENTS,
        .destroy = nullptr,
        .bound = &Sender::linkBound,
        .removed = nullptr,
        .done = nullptr,
        .error = &Sender::linkError,
    };
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", node_);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", portId_);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", d.node);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", d.port);
    linkState_.store(PW_LINK_STATE_INIT);
    linkId_.store(SPA_ID_INVALID);
    link_ = static_cast<pw_proxy*>(pw_core_create_object(
        graph_.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    bool running = false;
    if (link_ != nullptr) {
      pw_proxy_add_listener(link_, &linkProxyListener_, &proxyEvents, this);
      pw_link_add_listener(reinterpret_cast<pw_link*>(link_), &linkListener_, &linkEvents, this);
      running = graph_.waitLocked(
                    [&] {
                      const int s = linkState_.load();
                      return s == PW_LINK_STATE_ACTIVE || s == PW_LINK_STATE_ERROR;
                    },
                    kConnectLimit) &&
                linkState_.load() == PW_LINK_STATE_ACTIVE;
    }
    if (!running) dropLinkLocked();
    pw_thread_loop_unlock(graph_.loop());
    return running;
  }

  // The link's id in the graph once it is there; SPA_ID_INVALID before or without one.
  std::uint32_t linkId() const { return linkId_.load(); }

  // Leaves the graph; the daemon is told, within a bounded time.
  void leave() {
    if (filter_ == nullptr) return;
    pw_thread_loop_lock(graph_.loop());
    dropLinkLocked();
    spa_hook_remove(&listener_);
    pw_filter_disconnect(filter_);
    pw_filter_destroy(filter_);
    filter_ = nullptr;
    port_ = nullptr;
    if (!graph_.gone()) (void)graph_.roundTripLocked(kLeaveLimit);
    pw_thread_loop_unlock(graph_.loop());
  }

 private:
  // Under the loop's lock: our port as the registry has it, once it does.
  std::uint32_t ownPort(const std::string& name) const {
    const std::uint32_t node = node_;
    return graph_.read([&](const Model& m) {
      for (const auto& [id, p] : m.ports) {
        if (p.node == node && !p.input && p.name == name) return id;
      }
      return std::uint32_t{SPA_ID_INVALID};
    });
  }

  void dropLinkLocked() {
    if (link_ == nullptr) return;
    spa_hook_remove(&linkListener_);
    spa_hook_remove(&linkProxyListener_);
    pw_proxy_destroy(link_);
    link_ = nullptr;
    linkId_.store(SPA_ID_INVALID);
  }

  // The events below run on the loop's thread.
  static void stateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto* s = static_cast<Sender*>(data);
    s->state_.store(state);
    s->graph_.wake();
  }
  static void linkInfo(void* data, const pw_link_info* info) {
    auto* s = static_cast<Sender*>(data);
    if (info == nullptr) return;
    s->linkState_.store(info->state);
    s->graph_.wake();
  }
  static void linkBound(void* data, std::uint32_t id) {
    static_cast<Sender*>(data)->linkId_.store(id);
  }
  static void linkError(void* data, int, int, const char*) {
    auto* s = static_cast<Sender*>(data);
    s->linkState_.store(PW_LINK_STATE_ERROR);
    s->graph_.wake();
  }

  // Runs on the filter's real-time data thread: writes the packets due in this period into
  // the port's buffer, each at its place in the period.
  static void process(void* data, spa_io_position* position) {
    auto* s = static_cast<Sender*>(data);
    pw_buffer* b = s->port_ != nullptr ? pw_filter_dequeue_buffer(s->port_) : nullptr;
    if (b == nullptr) {
      s->cycles.fetch_add(1, std::memory_order_release);
      return;
    }
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr) {
      pw_filter_queue_buffer(s->port_, b);
      s->cycles.fetch_add(1, std::memory_order_release);
      return;
    }
    // The period: its start, its length in frames and in nanoseconds.
    std::int64_t start = monotonicNs();
    std::uint64_t frames = 1024;
    std::int64_t periodNs = s->periodNs.load(std::memory_order_relaxed);
    double framesPerNs = 48000 / 1e9;
    if (position != nullptr && position->clock.rate.denom != 0 && position->clock.duration != 0) {
      start = static_cast<std::int64_t>(position->clock.nsec);
      frames = position->clock.duration;
      framesPerNs = double(position->clock.rate.denom) / (double(position->clock.rate.num) * 1e9);
      periodNs = static_cast<std::int64_t>(double(frames) / framesPerNs);
      s->periodNs.store(periodNs, std::memory_order_relaxed);
    }

    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, d.data, d.maxsize);
    spa_pod_frame frame{};
    spa_pod_builder_push_sequence(&builder, &frame, 0);
    std::uint32_t last = 0;
    while (const Outgoing* out = s->outbox.front()) {
      const std::int64_t ahead = out->due - start;
      // Due in a later period: wait for it. A packet is never due further ahead than its
      // delay and this period; a time beyond can only come from a clock that was not
      // running yet, and such a packet goes now rather than never.
      if (ahead >= periodNs && ahead < periodNs + 2 * out->delay) break;
      // What one more event takes, with room left to close the sequence: a full buffer
      // keeps the rest for the next period.
      const std::size_t need =
          sizeof(spa_pod_control) + SPA_ROUND_UP_N(sizeof(spa_pod) + out->length, 8) + 8;
      if (builder.state.offset + need > d.maxsize) break;
      // A packet that is late (the data thread was held up) goes first in this period;
      // events never go back in time within one buffer.
      std::uint32_t offset = 0;
      if (ahead > 0 && ahead < periodNs) {
        offset = static_cast<std::uint32_t>(
            std::min<double>(double(ahead) * framesPerNs, double(frames - 1)));
      }
      offset = std::max(offset, last);
      // The control header is written unchecked (its call reports no failure); the room
      // was made sure of above, and an overflow shows in the bytes that follow it.
      spa_pod_builder_control(&builder, offset, SPA_CONTROL_Midi);
      if (spa_pod_builder_bytes(&builder, out->data, out->length) < 0) {
        s->failedWrites.fetch_add(1, std::memory_order_relaxed);
      }
      last = offset;
      s->outbox.pop();
    }
    spa_pod_builder_pop(&builder, &frame);
    d.chunk->offset = 0;
    d.chunk->stride = 1;
    d.chunk->size = builder.state.offset;
    pw_filter_queue_buffer(s->port_, b);
    s->cycles.fetch_add(1, std::memory_order_release);
  }

  Graph& graph_;
  pw_filter* filter_ = nullptr;
  spa_hook listener_{};
  void* port_ = nullptr;  // the port's data: the handle pw_filter gives for it
  std::uint32_t node_ = SPA_ID_INVALID;
  std::uint32_t portId_ = SPA_ID_INVALID;
  std::atomic<int> state_{PW_FILTER_STATE_UNCONNECTED};
  pw_proxy* link_ = nullptr;
  spa_hook linkListener_{};
  spa_hook linkProxyListener_{};
  std::atomic<int> linkState_{PW_LINK_STATE_INIT};
  std::atomic<std::uint32_t> linkId_{SPA_ID_INVALID};
};

class PipeWireMidi final : public MidiSystem {
 public:
  void leave() override {
    if (sender_) sender_->leave();
  }

  std::uint32_t getNumberOfDestinations() override {
    listed_.clear();
    const Graph* g = Graph::connection();
    if (g == nullptr) return 0;
    const std::vector<Destination> now = g->read([](const Model& m) {
      std::vector<Destination> found;
      if (m.gone) return found;
      for (const auto& [id, p] : m.ports) {
        if (!p.input || p.dsp != kMidiDsp) continue;
        const auto n = m.nodes.find(p.node);
        if (n == m.nodes.end()) continue;
        const std::string& node = !n->second.name.empty() ? n->second.name : n->second.description;
        found.push_back(Destination{id, p.serial, p.node, node + ":" + p.name});
      }
      std::sort(found.begin(), found.end(),
                [](const Destination& a, const Destination& b) { return a.serial < b.serial; });
      return found;
    });
    for (const Destination& d : now) listed_.push_back(idFor(d));
    return static_cast<std::uint32_t>(listed_.size());
  }

  MIDIEndpointRef getDestination(std::uint32_t index) override {
    return index < listed_.size() ? listed_[index] : 0;
  }

  OSStatus objectGetStringProperty(MIDIObjectRef object, MIDIStringProperty,
                                   std::optional<std::string>& outText) override {
    const Destination* d = find(object);
    if (d == nullptr || !present(*d)) return kMIDIObjectNotFound;
    outText = d->name;
    return noErr;
  }

  // Offline when the port has gone, or when the link we made to it was taken away: nothing
  // sent would reach it any more.
  OSStatus objectGetIntegerProperty(MIDIObjectRef object, MIDIIntegerProperty,
                                    std::int32_t& outValue) override {
    const Destination* d = find(object);
    if (d == nullptr) return kMIDIObjectNotFound;
    bool online = present(*d);
    if (online && object == linked_ && sender_) {
      const std::uint32_t link = sender_->linkId();
      const Graph* g = Graph::existing();
      online = link == SPA_ID_INVALID ||
               g->read([&](const Model& m) { return m.links.count(link) != 0; });
    }
    outValue = online ? 0 : 1;
    return noErr;
  }

  OSStatus clientCreate(const std::string& name, MIDIClientRef* outClient) override {
    if (outClient == nullptr) return kAudio_ParamError;
    if (sender_) return kMIDIServerStartErr;  // one client per process
    Graph* g = Graph::connection();
    if (g == nullptr || g->gone()) return kMIDIServerStartErr;
    auto s = std::make_unique<Sender>(*g);
    if (!s->create(name)) return kMIDIServerStartErr;
    sender_ = std::move(s);
    *outClient = kClient;
    return noErr;
  }

  OSStatus outputPortCreate(MIDIClientRef client, const std::string& name,
                            MIDIPortRef* outPort) override {
    if (outPort == nullptr) return kAudio_ParamError;
    if (client != kClient || !sender_) return kMIDIInvalidClient;
    if (portMade_) return kMIDIInvalidPort;  // one port per client
    if (!sender_->addPort(name)) {
      sender_->leave();
      return kMIDIServerStartErr;
    }
    portMade_ = true;
    *outPort = kPort;
    return noErr;
  }

  // The daemon's news is taken in by the loop's thread; nothing waits here.
  void runLoopRunOnce() override {}

  OSStatus send(MIDIPortRef port, MIDIEndpointRef destination,
                const MIDIPacketList* packets) override {
    if (port != kPort || !sender_ || !sender_->connected()) return kMIDIInvalidPort;
    Sender& s = *sender_;
    const Destination* d = find(destination);
    if (d == nullptr) return kMIDIObjectNotFound;
    if (packets == nullptr) return kAudio_ParamError;
    const Graph* g = Graph::existing();
    if (g == nullptr || g->gone()) return kMIDIServerStartErr;
    // A packet the process thread could not write is reported with the next send.
    const std::uint64_t failed = s.failedWrites.load();
    if (failed != reportedFailures_) {
      reportedFailures_ = failed;
      return kMIDIMessageSendErr;
    }

    // The packets lie one after another, each right after the data of the one before; a
    // list that runs past its block is refused whole.
    const auto* base = reinterpret_cast<const std::uint8_t*>(packets);
    constexpr std::size_t kHead = offsetof(MIDIPacket, data);
    const std::uint32_t count = packets->numPackets;
    std::size_t at = offsetof(MIDIPacketList, packet);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (at + kHead > sizeof(MIDIPacketList)) return kMIDIMessageSendErr;
      at += kHead + lengthAt(base + at);
      if (at > sizeof(MIDIPacketList)) return kMIDIMessageSendErr;
    }
    if (count > Outbox::capacity) return kMIDIMessageSendErr;

    if (linked_ != destination) {
      if (!s.linkTo(*d)) return kMIDIMessageSendErr;
      linked_ = destination;
    }
    // A burst larger than the queue waits for the periods that empty it; a graph that has
    // stopped turning does not empty it, and the send fails.
    const std::uint64_t seen = s.cycles.load(std::memory_order_acquire);
    for (int waited = 0; s.outbox.space() < count; ++waited) {
      if (waited >= 2000 || g->gone() ||
          (waited >= 200 && s.cycles.load(std::memory_order_acquire) == seen)) {
        return kMIDIMessageSendErr;
      }
      sleepMillis(1);
    }

    const std::int64_t delay = s.periodNs.load(std::memory_order_relaxed);
    const std::int64_t due = monotonicNs() + delay;
    at = offsetof(MIDIPacketList, packet);
    for (std::uint32_t i = 0; i < count; ++i) {
      Outgoing* slot = s.outbox.back();
      const std::uint16_t length = lengthAt(base + at);
      slot->due = due;
      slot->delay = delay;
      slot->length = length;
      std::memcpy(slot->data, base + at + kHead, length);
      s.outbox.push();
      at += kHead + length;
    }
    return noErr;
  }

  OSStatus finishSending() override {
    if (!sender_ || !sender_->connected()) return noErr;
    Sender& s = *sender_;
    const Graph* g = Graph::existing();
    // Two periods are enough while the graph runs; the limit is for a daemon that has
    // stopped turning, whose packets then never go out.
    constexpr int kLimitMs = 2000;
    int waited = 0;
    while (!s.outbox.empty() && !g->gone() && waited < kLimitMs) {
      sleepMillis(1);
      ++waited;
    }
    // The period that wrote the last packet has ended, and the receivers after us in the
    // graph have read it, once one more period has begun and ended.
    const std::uint64_t seen = s.cycles.load(std::memory_order_acquire);
    while (s.cycles.load(std::memory_order_acquire) < seen + 2 && !g->gone() && waited < kLimitMs) {
      sleepMillis(1);
      ++waited;
    }
    const bool delivered = s.outbox.empty() && s.failedWrites.load() == reportedFailures_;
    s.leave();
    return delivered ? noErr : kMIDIMessageSendErr;
  }

 private:
  static std::uint16_t lengthAt(const std::uint8_t* packet) {
    std::uint16_t length = 0;
    std::memcpy(&length, packet + offsetof(MIDIPacket, length), sizeof length);
    return length;
  }

  MIDIEndpointRef idFor(const Destination& d) {
    for (std::size_t i = 0; i < known_.size(); ++i) {
      if (known_[i].serial == d.serial) {
        known_[i].name = d.name;
        return static_cast<MIDIEndpointRef>(kFirstDestination + i);
      }
    }
    known_.push_back(d);
    return static_cast<MIDIEndpointRef>(kFirstDestination + known_.size() - 1);
  }

  const Destination* find(MIDIObjectRef ref) const {
    if (ref < kFirstDestination || ref - kFirstDestination >= known_.size()) return nullptr;
    return &known_[ref - kFirstDestination];
  }

  // The port is still there: the same one, not another that took its id.
  static bool present(const Destination& d) {
    const Graph* g = Graph::existing();
    if (g == nullptr) return false;
    return g->read([&](const Model& m) {
      const auto p = m.ports.find(d.port);
      return !m.gone && p != m.ports.end() && p->second.serial == d.serial;
    });
  }

  std::vector<Destination> known_;
  std::vector<MIDIEndpointRef> listed_;
  std::unique_ptr<Sender> sender_;
  bool portMade_ = false;
  MIDIEndpointRef linked_ = 0;
  std::uint64_t reportedFailures_ = 0;
};

}  // namespace

std::unique_ptr<MidiSystem> makeMidi() {
  return std::make_unique<PipeWireMidi>();
}

}  // namespace clockpipe::platform::pipewire
