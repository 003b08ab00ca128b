// The audio half: the graph's sinks as devices, and the output unit as one stream of our own
// that the session manager links to the chosen sink.
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/utils/result.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/hal_unit.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/pipewire.h"
#include "platform/property_data.h"

namespace clockpipe::platform::pipewire {
namespace {

using namespace std::chrono_literals;

// Device n (from 0) has the id kFirstDevice + 2n and its one output stream the id after it.
// Ids are handed out once per node the process meets (by its serial) and never to another.
constexpr AudioObjectID kFirstDevice = 0x100;

// The period the stream asks the graph for, in frames, unless PIPEWIRE_LATENCY says
// otherwise: the desktop's usual quantum, so a run neither drags the graph down to small
// periods nor holds it at large ones.
constexpr std::uint32_t kQuantum = 1024;

// The stream reaches the daemon, is linked by the session manager and is started by the
// graph's driver within this time, or the start has failed.
constexpr auto kStartLimit = 5000ms;
// Telling the daemon that the stream has gone: beyond this the daemon is taken for frozen.
constexpr auto kLeaveLimit = 500ms;

// The most frames one render call is asked for: the graph's largest quantum.
constexpr std::uint32_t kMaxBlock = 8192;

// The frames asked for at `rate`: PIPEWIRE_LATENCY ("frames/rate"), as PipeWire's own clients
// read it, else kQuantum.
std::uint32_t requestedQuantum(std::uint32_t rate) {
  if (const char* env = std::getenv("PIPEWIRE_LATENCY")) {
    unsigned long num = 0;
    unsigned long denom = 0;
    if (std::sscanf(env, "%lu/%lu", &num, &denom) == 2 && num > 0 && denom > 0 && rate > 0) {
      const unsigned long long frames = num * static_cast<unsigned long long>(rate) / denom;
      if (frames > 0 && frames <= kMaxBlock) return static_cast<std::uint32_t>(frames);
    }
  }
  return kQuantum;
}

// A device as the model shows it now.
struct DeviceView {
  std::uint32_t node = SPA_ID_INVALID;
  Node info;
  std::vector<Port> inputs;  // its playback ports, in the node's order
  std::uint32_t outputs = 0;
  bool hardware = false;
  Clock clock;
};

std::optional<DeviceView> viewOf(const Model& m, std::uint32_t node, std::uint64_t serial) {
  const auto n = m.nodes.find(node);
  if (m.gone || n == m.nodes.end() || n->second.serial != serial) return std::nullopt;
  DeviceView v;
  v.node = node;
  v.info = n->second;
  for (const auto& [id, p] : m.ports) {
    if (p.node != node || p.dsp != kAudioDsp) continue;
    if (p.input) {
      v.inputs.push_back(p);
    } else if (!p.monitor) {
      v.outputs += 1;
    }
  }
  std::sort(v.inputs.begin(), v.inputs.end(),
            [](const Port& a, const Port& b) { return a.index < b.index; });
  std::string api = n->second.api;
  if (api.empty() && n->second.device != SPA_ID_INVALID) {
    if (const auto d = m.deviceApis.find(n->second.device); d != m.deviceApis.end())
      api = d->second;
  }
  v.hardware = !api.empty();
  v.clock = m.clock;
  return v;
}

// Playback latency in frames past the device's inputs, as their largest report.
std::uint32_t deviceLatency(const DeviceView& d, std::uint32_t quantum) {
  const std::uint32_t rate = d.clock.graphRate();
  double most = 0;
  for (const Port& p : d.inputs) {
    const double frames = double(p.latency.quantum) * quantum + p.latency.frames +
                          double(p.latency.nanoseconds) * rate / 1e9;
    most = std::max(most, frames);
  }
  return most < 4294967295.0 ? static_cast<std::uint32_t>(std::lround(most)) : 0xFFFFFFFFu;
}

// The channel position named "FL", "AUX3", ...; unknown names give SPA_AUDIO_CHANNEL_UNKNOWN.
std::uint32_t positionNamed(const std::string& name) {
  for (const spa_type_info* t = spa_type_audio_channel; t->name != nullptr; ++t) {
    const char* colon = std::strrchr(t->name, ':');
    if (name == (colon != nullptr ? colon + 1 : t->name)) return t->type;
  }
  return SPA_AUDIO_CHANNEL_UNKNOWN;
}

// The stream's positions: the device's own when each of its ports has a distinct one, so
// that the session manager links channel c to port c; AUX0, AUX1, ... otherwise.
std::vector<std::uint32_t> positionsFor(const std::vector<Port>& inputs) {
  std::vector<std::uint32_t> positions;
  for (const Port& p : inputs) {
    const std::uint32_t pos = positionNamed(p.channel);
    if (pos == SPA_AUDIO_CHANNEL_UNKNOWN || pos == SPA_AUDIO_CHANNEL_NA ||
        std::find(positions.begin(), positions.end(), pos) != positions.end()) {
      positions.clear();
      break;
    }
    positions.push_back(pos);
  }
  if (positions.empty()) {
    for (std::size_t c = 0; c < inputs.size(); ++c) {
      positions.push_back(SPA_AUDIO_CHANNEL_AUX0 + static_cast<std::uint32_t>(c));
    }
  }
  return positions;
}

// ---- The output unit ----------------------------------------------------------------------

class Unit : public UnitSettings {
 public:
  explicit Unit(Graph& graph) : graph_(graph) {}
  ~Unit() { leave(); }
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  std::uint32_t deviceNode = SPA_ID_INVALID;
  std::uint64_t deviceSerial = 0;
  std::vector<std::uint32_t> positions;
  bool started = false;

  // Makes the stream; nothing is allocated once it runs (it renders into the daemon's
  // buffers).
  OSStatus prepare() {
    chans_ = format.mChannelsPerFrame;
    list_.mNumberBuffers = 1;
    stamp_.mFlags = kAudioTimeStampSampleTimeValid;
    const auto rate = static_cast<std::uint32_t>(format.mSampleRate);
    static const pw_stream_events events = {
        .version = PW_VERSION_STREAM_EVENTS,
        .destroy = nullptr,
        .state_changed = &Unit::stateChanged,
        .control_info = nullptr,
        .io_changed = &Unit::ioChanged,
        .param_changed = nullptr,
        .add_buffer = nullptr,
        .remove_buffer = nullptr,
        .process = &Unit::process,
        .drained = nullptr,
        .command = nullptr,
        .trigger_done = nullptr,
    };
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
        "Production", PW_KEY_APP_NAME, "clockpipe", PW_KEY_NODE_NAME, "clockpipe",
        PW_KEY_MEDIA_NAME, "timecode", PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_STREAM_DONT_REMIX,
        "true", nullptr);
    if (props == nullptr) return kAudioHardwareUnspecifiedError;
    // The chosen sink and no other: by serial (current session managers) and by id (older
    // ones); a sink that goes is not replaced by another.
    pw_properties_setf(props, PW_KEY_TARGET_OBJECT, "%llu",
                       static_cast<unsigned long long>(deviceSerial));
    pw_properties_setf(props, "node.target", "%u", deviceNode);
    if (std::getenv("PIPEWIRE_LATENCY") == nullptr) {
      pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", kQuantum, rate);
    }
    pw_thread_loop_lock(graph_.loop());
    stream_ = pw_stream_new(graph_.core(), "clockpipe", props);
    if (stream_ != nullptr) pw_stream_add_listener(stream_, &listener_, &events, this);
    pw_thread_loop_unlock(graph_.loop());
    return stream_ != nullptr ? noErr : kAudioHardwareUnspecifiedError;
  }

  // Connects the stream and waits until the graph plays it.
  OSStatus start() {
    if (started) return noErr;
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<std::uint32_t>(format.mSampleRate);
    info.channels = chans_;
    for (std::uint32_t c = 0; c < chans_ && c < positions.size(); ++c) {
      info.position[c] = positions[c];
    }
    std::uint8_t space[2048];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, space, sizeof space);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    rendering_.store(true, std::memory_order_release);
    pw_thread_loop_lock(graph_.loop());
    const int r = pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    const bool playing = r >= 0 &&
                         graph_.waitLocked(
                             [&] {
                               const int s = state_.load();
                               return s == PW_STREAM_STATE_STREAMING || s == PW_STREAM_STATE_ERROR;
                             },
                             kStartLimit) &&
                         state_.load() == PW_STREAM_STATE_STREAMING;
    if (playing) ownNode_.store(pw_stream_get_node_id(stream_));
    pw_thread_loop_unlock(graph_.loop());
    if (!playing) {
      leave();
      return r < 0 ? kAudioHardwareBadDeviceError : kAudioHardwareUnspecifiedError;
    }
    started = true;
    return noErr;
  }

  // Returns once the stream no longer calls the render callback, and the daemon has been
  // told it has gone (or did not answer in time).
  void leave() {
    rendering_.store(false, std::memory_order_release);
    if (stream_ == nullptr) return;
    pw_thread_loop_lock(graph_.loop());
    spa_hook_remove(&listener_);
    pw_stream_disconnect(stream_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
    if (!graph_.gone()) (void)graph_.roundTripLocked(kLeaveLimit);
    pw_thread_loop_unlock(graph_.loop());
    started = false;
  }

  // Our node, once the stream plays; SPA_ID_INVALID before.
  std::uint32_t ownNode() const { return ownNode_.load(); }

 private:
  // Runs on the loop's thread.
  static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* u = static_cast<Unit*>(data);
    u->state_.store(state);
    u->graph_.wake();
  }

  // Runs on the loop's or the data thread.
  static void ioChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
    auto* u = static_cast<Unit*>(data);
    if (id == SPA_IO_Position) {
      u->position_.store(size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area)
                                                         : nullptr);
    }
  }

  // Runs on the stream's real-time data thread: fills the daemon's buffer with what the
  // render callback gives, in calls of at most kMaxBlock frames.
  static void process(void* data) {
    auto* u = static_cast<Unit*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(u->stream_);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    const std::uint32_t stride = 4 * u->chans_;
    if (d.data == nullptr || stride == 0) {
      pw_stream_queue_buffer(u->stream_, b);
      return;
    }
    std::uint64_t frames = d.maxsize / stride;
    std::uint64_t wanted = b->requested;
    if (wanted == 0) {
      const spa_io_position* pos = u->position_.load();
      wanted = pos != nullptr ? pos->clock.duration : kQuantum;
    }
    frames = std::min(frames, wanted);
    auto* out = static_cast<float*>(d.data);
    const bool on = u->rendering_.load(std::memory_order_acquire);
    for (std::uint64_t done = 0; done < frames;) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames - done, kMaxBlock));
      float* block = out + done * u->chans_;
      if (on && u->callback.inputProc != nullptr) {
        u->list_.mBuffers[0] = AudioBuffer{u->chans_, n * stride, block};
        u->stamp_.mSampleTime = u->sampleTime_;
        AudioUnitRenderActionFlags flags = 0;
        u->callback.inputProc(u->callback.inputProcRefCon, &flags, &u->stamp_, 0, n, &u->list_);
      } else {
        std::fill(block, block + std::size_t(n) * u->chans_, 0.0f);
      }
      done += n;
      u->sampleTime_ += n;
    }
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->size = static_cast<std::uint32_t>(frames * stride);
    b->size = frames;
    pw_stream_queue_buffer(u->stream_, b);
  }

  Graph& graph_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::atomic<int> state_{PW_STREAM_STATE_UNCONNECTED};
  std::atomic<std::uint32_t> ownNode_{SPA_ID_INVALID};
  std::atomic<spa_io_position*> position_{nullptr};
  std::atomic<bool> rendering_{false};
  // The data thread's alone once the stream runs.
  std::uint32_t chans_ = 0;
  AudioBufferList list_{};
  AudioTimeStamp stamp_{};
  double sampleTime_ = 0;
};

// ---- The system ---------------------------------------------------------------------------

struct DeviceRecord {
  std::uint32_t node;
  std::uint64_t serial;
};

class PipeWireAudio final : public PropertyTableAudio {
 public:
  // The stream leaves the graph before the process ends, so that the daemon is told at once
  // rather than finding a dead client.
  void leave() override {
    if (unit_) unit_->leave();
  }

  OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::optional<std::string>& outText) override {
    if (object == kAudioObjectSystemObject || isStream(object)) {
      return kAudioHardwareUnknownPropertyError;
    }
    const std::optional<DeviceView> d = live(object);
    if (!d) return kAudioHardwareBadObjectError;
    switch (address.mSelector) {
      case kAudioObjectPropertyName:
        // As mixers show it; a sink without a description is known by its node name.
        outText = d->info.description.empty() ? d->info.name : d->info.description;
        return noErr;
      case kAudioDevicePropertyDeviceUID:
        if (d->info.name.empty()) return kAudioHardwareUnknownPropertyError;
        outText = d->info.name;
        return noErr;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  AudioComponent componentFindNext(AudioComponent after,
                                   const AudioComponentDescription& desc) override {
    return component_.findNext(after, desc);
  }

  OSStatus componentInstanceNew(AudioComponent component, AudioUnit* outUnit) override {
    if (const OSStatus s = component_.checkInstance(component, outUnit); s != noErr) return s;
    Graph* g = Graph::connection();
    if (g == nullptr || g->gone()) return kAudioHardwareUnspecifiedError;
    if (!unit_) {
      unit_ = std::make_unique<Unit>(*g);
    }
    *outUnit = reinterpret_cast<AudioUnit>(unit_.get());
    return noErr;
  }

  OSStatus unitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                           AudioUnitElement element, const void* data,
                           std::uint32_t dataSize) override {
    Unit* u = mine(unit);
    if (u == nullptr || data == nullptr) return kAudio_ParamError;
    UnitProperty value;
    if (const OSStatus s = readUnitProperty(property, scope, element, data, dataSize, value);
        s != noErr) {
      return s;
    }
    if (property == kAudioOutputUnitProperty_CurrentDevice) {
      if (u->initialized) return kAudioUnitErr_InvalidProperty;
      const std::optional<DeviceView> d = live(value.device);
      if (!d || d->inputs.empty()) return kAudioHardwareBadDeviceError;
      u->device = value.device;
      u->deviceNode = d->node;
      u->deviceSerial = d->info.serial;
      u->positions = positionsFor(d->inputs);
      return noErr;
    }
    if (property == kAudioUnitProperty_StreamFormat) {
      const AudioStreamBasicDescription& f = value.format;
      // The graph converts rates, but a stream plays only whole hertz, and the daemon's
      // converter takes at most SPA_AUDIO_MAX_CHANNELS.
      const bool playable = std::isfinite(f.mSampleRate) && f.mSampleRate >= 1 &&
                            f.mSampleRate <= 1e6 && f.mSampleRate == std::floor(f.mSampleRate) &&
                            f.mChannelsPerFrame <= SPA_AUDIO_MAX_CHANNELS;
      if (!isFloatFormat(f) || !playable) return kAudioUnitErr_FormatNotSupported;
      // One channel of the stream per input of the device, linked one to one.
      if (u->device != kAudioObjectUnknown && f.mChannelsPerFrame != u->positions.size()) {
        return kAudioUnitErr_FormatNotSupported;
      }
      return u->takeFormat(f);
    }
    return u->takeCallback(value.callback, u->started);
  }

  OSStatus unitInitialize(AudioUnit unit) override {
    Unit* u = mine(unit);
    if (u == nullptr) return kAudio_ParamError;
    if (u->initialized) return noErr;
    if (u->device == kAudioObjectUnknown) {
      // Like the HAL unit, the default device is the system's default output.
      if (const OSStatus s = selectDefaultDevice(*this, unit); s != noErr) return s;
    }
    if (!u->haveFormat) {
      const std::optional<DeviceView> d = live(u->device);
      if (!d) return kAudioHardwareBadDeviceError;
      u->format = floatFormat(static_cast<double>(d->clock.graphRate()),
                              static_cast<std::uint32_t>(u->positions.size()));
      u->haveFormat = true;
    }
    if (u->format.mChannelsPerFrame != u->positions.size()) return kAudioUnitErr_FormatNotSupported;
    const OSStatus s = u->prepare();
    if (s != noErr) return s;
    u->initialized = true;
    return noErr;
  }

  OSStatus outputUnitStart(AudioUnit unit) override {
    Unit* u = mine(unit);
    if (u == nullptr) return kAudio_ParamError;
    if (!u->initialized) return kAudioUnitErr_Uninitialized;
    if (!live(u->device)) return kAudioHardwareBadDeviceError;
    return u->start();
  }

  OSStatus outputUnitStop(AudioUnit unit) override {
    Unit* u = mine(unit);
    if (u == nullptr) return kAudio_ParamError;
    u->leave();
    return noErr;
  }

 private:
  // Every property of the machine, answering its size and its data alike.
  OSStatus property(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    PropertyAnswer& out) override {
    const std::uint32_t sel = address.mSelector;
    if (object == kAudioObjectSystemObject) {
      if (sel == kAudioHardwarePropertyDevices) {
        const std::vector<AudioObjectID> ids = devices();
        return out.bytes(ids.data(),
                         static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID)));
      }
      if (sel == kAudioHardwarePropertyDefaultOutputDevice) return defaultDevice(out);
      return kAudioHardwareUnknownPropertyError;
    }
    if (isStream(object)) {
      if (!live(object - 1)) return kAudioHardwareBadObjectError;
      // The device's latency already holds everything the graph reports past its inputs.
      if (sel == kAudioStreamPropertyLatency) return out.value(std::uint32_t{0});
      return kAudioHardwareUnknownPropertyError;
    }
    if (sel == kAudioDevicePropertyDeviceIsAlive) return aliveRead(object, out);
    const std::optional<DeviceView> d = live(object);
    if (!d) return kAudioHardwareBadObjectError;
    const bool output = address.mScope == kAudioObjectPropertyScopeOutput;
    const bool scoped = output || address.mScope == kAudioObjectPropertyScopeInput;
    const std::uint32_t channels = channelsIn(*d, address.mScope);
    const std::uint32_t rate = d->clock.graphRate();
    const std::uint32_t quantum = d->clock.quantumFor(requestedQuantum(rate));
    switch (sel) {
      case kAudioDevicePropertyStreamConfiguration: {
        if (!scoped) return kAudioHardwareUnknownPropertyError;
        struct {
          std::uint32_t count;
          std::uint32_t pad;
          AudioBuffer buffer;
        } list{channels > 0 ? 1u : 0u, 0, AudioBuffer{channels, 0, nullptr}};
        static_assert(sizeof list == audioBufferListSize(1));
        return out.bytes(&list, static_cast<std::uint32_t>(audioBufferListSize(list.count)));
      }
      case kAudioDevicePropertyStreams: {
        if (!scoped) return kAudioHardwareUnknownPropertyError;
        // Only the playback side is a stream of ours; the capture side has none to name.
        if (!output || channels == 0) return out.none();
        const AudioObjectID stream = object + 1;
        return out.bytes(&stream, sizeof stream);
      }
      case kAudioDevicePropertyNominalSampleRate:
        if (rate == 0) return kAudioHardwareUnknownPropertyError;
        return out.value(static_cast<double>(rate));
      case kAudioDevicePropertyTransportType:
        return out.value(d->hardware ? kAudioDeviceTransportTypeBuiltIn
                                     : kAudioDeviceTransportTypeVirtual);
      case kAudioDevicePropertyLatency:
        return out.value(output ? deviceLatency(*d, quantum) : 0u);
      case kAudioDevicePropertySafetyOffset:
        return out.value(std::uint32_t{0});
      case kAudioDevicePropertyBufferFrameSize:
        return out.value(quantum);
      case kAudioObjectPropertyName:
      case kAudioDevicePropertyDeviceUID:
        return out.text();
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  static bool isStream(AudioObjectID id) { return id >= kFirstDevice && (id - kFirstDevice) % 2; }

  static std::uint32_t channelsIn(const DeviceView& d, AudioObjectPropertyScope scope) {
    if (scope == kAudioObjectPropertyScopeOutput)
      return static_cast<std::uint32_t>(d.inputs.size());
    if (scope == kAudioObjectPropertyScopeInput) return d.outputs;
    return 0;
  }

  Unit* mine(AudioUnit unit) const {
    return unit != nullptr && unit == reinterpret_cast<AudioUnit>(unit_.get()) ? unit_.get()
                                                                               : nullptr;
  }

  // The devices now there, in the order the graph made them.
  std::vector<AudioObjectID> devices() {
    const Graph* g = Graph::connection();
    if (g == nullptr) return {};
    const std::vector<DeviceRecord> now = g->read([](const Model& m) {
      std::vector<DeviceRecord> found;
      if (m.gone) return found;
      for (const auto& [id, n] : m.nodes) {
        if (n.mediaClass == "Audio/Sink" || n.mediaClass == "Audio/Duplex") {
          found.push_back(DeviceRecord{id, n.serial});
        }
      }
      std::sort(found.begin(), found.end(),
                [](const DeviceRecord& a, const DeviceRecord& b) { return a.serial < b.serial; });
      return found;
    });
    std::vector<AudioObjectID> ids;
    ids.reserve(now.size());
    for (const DeviceRecord& r : now) ids.push_back(idFor(r));
    return ids;
  }

  AudioObjectID idFor(const DeviceRecord& r) {
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].serial == r.serial) {
        return static_cast<AudioObjectID>(kFirstDevice + 2 * i);
      }
    }
    records_.push_back(r);
    return static_cast<AudioObjectID>(kFirstDevice + 2 * (records_.size() - 1));
  }

  const DeviceRecord* record(AudioObjectID id) const {
    if (id < kFirstDevice || isStream(id)) return nullptr;
    const std::size_t i = (id - kFirstDevice) / 2;
    return i < records_.size() ? &records_[i] : nullptr;
  }

  // The device as it is now; nothing when the id names no device, its node has gone or the
  // daemon has.
  std::optional<DeviceView> live(AudioObjectID id) const {
    const DeviceRecord* r = record(id);
    const Graph* g = Graph::existing();
    if (r == nullptr || g == nullptr) return std::nullopt;
    return g->read([&](const Model& m) { return viewOf(m, r->node, r->serial); });
  }

  OSStatus defaultDevice(PropertyAnswer& out) {
    const Graph* g = Graph::connection();
    if (g == nullptr) return kAudioHardwareUnknownPropertyError;
    const std::optional<DeviceRecord> chosen =
        g->read([](const Model& m) -> std::optional<DeviceRecord> {
          if (m.gone || m.defaultSink.empty()) return std::nullopt;
          for (const auto& [id, n] : m.nodes) {
            if (n.name == m.defaultSink &&
                (n.mediaClass == "Audio/Sink" || n.mediaClass == "Audio/Duplex")) {
              return DeviceRecord{id, n.serial};
            }
          }
          return std::nullopt;
        });
    if (!chosen) return kAudioHardwareUnknownPropertyError;
    return out.value(idFor(*chosen));
  }

  // Answered from what the daemon has told, never by asking it: a sink whose node has gone,
  // or that lost every link our stream had to it, reads 0; it is no longer there to be
  // played. When the daemon itself has gone nothing can be read, and the run ends when the
  // stream stops being called.
  OSStatus aliveRead(AudioObjectID id, PropertyAnswer& out) {
    const DeviceRecord* r = record(id);
    const Graph* g = Graph::existing();
    if (r == nullptr || g == nullptr) return kAudioHardwareBadObjectError;
    const std::uint32_t ours =
        unit_ && unit_->device == id && unit_->started ? unit_->ownNode() : SPA_ID_INVALID;
    struct State {
      bool gone;
      bool present;
      std::size_t links;
    };
    const State s = g->read([&](const Model& m) {
      State st{m.gone, false, 0};
      const auto n = m.nodes.find(r->node);
      st.present = n != m.nodes.end() && n->second.serial == r->serial;
      for (const auto& [lid, l] : m.links) {
        if (ours != SPA_ID_INVALID && l.outputNode == ours && l.inputNode == r->node) ++st.links;
      }
      return st;
    });
    if (s.gone) return kAudioHardwareBadObjectError;
    if (s.links > 0) linkedOnce_ = true;
    const bool alive = s.present && !(ours != SPA_ID_INVALID && linkedOnce_ && s.links == 0);
    return out.value(std::uint32_t{alive ? 1u : 0u});
  }

  std::vector<DeviceRecord> records_;
  std::unique_ptr<Unit> unit_;
  bool linkedOnce_ = false;
  HalComponent component_;
};

}  // namespace

std::unique_ptr<AudioSystem> makeAudio() {
  return std::make_unique<PipeWireAudio>();
}

}  // namespace clockpipe::platform::pipewire
