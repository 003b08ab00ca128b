// The audio half: clients with audio inputs as devices, and the output unit as a client of
// our own whose ports feed the chosen device's inputs.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hal_unit.h"
#include "platform/jack/jack.h"
#include "platform/jack/server.h"
#include "platform/property_data.h"

namespace clockpipe::platform::jack {
namespace {

// Device n (from 0) has the id kFirstDevice + 2n and its one output stream the id after it.
// Ids are handed out once per client the process meets and never to a second client, even
// when a later one takes the same name.
constexpr AudioObjectID kFirstDevice = 0x100;

// The playback latency JACK gives for the ports, in frames: the largest of them, since the
// device plays all its channels together.
std::uint32_t playbackLatency(jack_client_t* client, const std::vector<std::string>& ports) {
  std::uint32_t most = 0;
  for (const std::string& name : ports) {
    jack_port_t* port = jack_port_by_name(client, name.c_str());
    if (port == nullptr) continue;
    jack_latency_range_t range{0, 0};
    jack_port_get_latency_range(port, JackPlaybackLatency, &range);
    most = std::max(most, range.max);
  }
  return most;
}

struct DeviceRecord {
  // The server's identity of the client; nothing for a client the server gives none, which is
  // then known by its name for the process.
  std::optional<std::string> uuid;
  std::string name;
};

// ---- The output unit ----------------------------------------------------------------------

class Unit : public UnitSettings {
 public:
  explicit Unit(jack_client_t* client) : client_(client) {}

  jack_client_t* client() const { return client_; }

  std::string deviceName;
  std::vector<std::string> devicePorts;  // the inputs our ports feed, one to one, by name
  bool activated = false;

  // Registers one output port per channel and prepares what the process thread needs.
  OSStatus prepare() {
    const std::uint32_t chans = format.mChannelsPerFrame;
    for (auto c = static_cast<std::uint32_t>(ports_.size()); c < chans; ++c) {
      const std::string name = "out_" + std::to_string(c + 1);
      jack_port_t* port =
          jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
      if (port == nullptr) return kAudioHardwareUnspecifiedError;
      ports_.push_back(port);
    }
    // A period that grows later is played in several render calls of this size (see
    // process), so nothing is ever allocated once the unit runs.
    prepared_ = std::max<std::uint32_t>(jack_get_buffer_size(client_), 1);
    try {
      block_.assign(std::size_t(prepared_) * chans, 0.0f);
      buffers_.assign(chans, nullptr);
    } catch (const std::bad_alloc&) {
      return kAudioHardwareUnspecifiedError;
    }
    chans_ = chans;
    list_.mNumberBuffers = 1;
    stamp_.mFlags = kAudioTimeStampSampleTimeValid;
    return noErr;
  }

  OSStatus start() {
    if (activated) return noErr;
    // From here on the device's inputs are followed by what JACK tells about them, not by
    // their names: a host renames a track's inputs when the track is renamed, and that
    // changes nothing for what we play.
    auto watch = std::make_unique<Watch>();
    for (const std::string& name : devicePorts) {
      jack_port_t* port = jack_port_by_name(client_, name.c_str());
      if (port == nullptr) return kAudioHardwareBadDeviceError;
      watch->theirs.push_back(port);
    }
    watch->ours = ports_;
    watch->client = deviceName;
    watch_.store(watch.get(), std::memory_order_release);
    ownWatch_ = std::move(watch);
    // Everything the process and notification threads read is in place before the client is
    // activated, and JACK takes callbacks only from an inactive client.
    if (jack_set_process_callback(client_, &Unit::process, this) != 0 ||
        jack_set_port_registration_callback(client_, &Unit::portRegistered, this) != 0 ||
        jack_set_port_connect_callback(client_, &Unit::portConnected, this) != 0 ||
        jack_set_client_registration_callback(client_, &Unit::clientRegistered, this) != 0) {
      return kAudioHardwareUnspecifiedError;
    }
    rendering_.store(true);
    if (jack_activate(client_) != 0) {
      rendering_.store(false);
      return kAudioHardwareUnspecifiedError;
    }
    activated = true;
    const Watch& w = *ownWatch_;
    const std::size_t n = std::min(w.ours.size(), w.theirs.size());
    for (std::size_t c = 0; c < n; ++c) {
      const int r = jack_connect(client_, jack_port_name(w.ours[c]), jack_port_name(w.theirs[c]));
      if (r != 0 && r != EEXIST) {
        stop();
        return kAudioHardwareBadDeviceError;
      }
    }
    return noErr;
  }

  // Returns once the process thread no longer calls the render callback. It waits for a
  // render call in progress and for nothing else, the server least of all: the client stays
  // in the graph, playing silence, until the process leaves the server.
  void stop() {
    rendering_.store(false);
    while (inRender_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  // The process is about to end: the client leaves the graph (see leaveGraph).
  void leave() {
    leaveGraph(client_, cycles_);
    activated = false;
  }

  // Takes the client out of the graph, for an object that goes while the process goes on.
  void deactivate() {
    stop();
    if (activated && !serverStopped()) jack_deactivate(client_);
    activated = false;
  }

  // The device has lost its client, one of the inputs we play into, or one of our
  // connections to them, since the unit started.
  bool lost() const { return lost_.load(); }

 private:
  // The ports of one unit's connections, set before the client is activated and read by
  // JACK's notification thread; ours[c] feeds theirs[c].
  struct Watch {
    std::vector<jack_port_t*> ours;
    std::vector<jack_port_t*> theirs;
    std::string client;  // the device's client
  };

  // Runs on JACK's process thread.
  static int process(jack_nframes_t frames, void* arg) {
    auto* u = static_cast<Unit*>(arg);
    u->render(frames);
    u->cycles_.fetch_add(1, std::memory_order_release);
    return 0;
  }

  // Run on JACK's notification thread: what happens to the device's inputs and to our
  // connections to them, recorded for the alive read. A port is the same port under a new
  // name; JACK hands the same port for the same id.
  static void portRegistered(jack_port_id_t id, int registered, void* arg) {
    auto* u = static_cast<Unit*>(arg);
    const Watch* w = u->watch_.load(std::memory_order_acquire);
    if (registered || w == nullptr) return;
    const jack_port_t* port = jack_port_by_id(u->client_, id);
    if (std::find(w->theirs.begin(), w->theirs.end(), port) != w->theirs.end()) {
      u->lost_.store(true);
    }
  }

  static void portConnected(jack_port_id_t a, jack_port_id_t b, int connected, void* arg) {
    auto* u = static_cast<Unit*>(arg);
    const Watch* w = u->watch_.load(std::memory_order_acquire);
    if (connected || w == nullptr) return;
    const jack_port_t* from = jack_port_by_id(u->client_, a);
    const jack_port_t* to = jack_port_by_id(u->client_, b);
    for (std::size_t c = 0; c < std::min(w->ours.size(), w->theirs.size()); ++c) {
      if ((from == w->ours[c] && to == w->theirs[c]) ||
          (from == w->theirs[c] && to == w->ours[c])) {
        u->lost_.store(true);
      }
    }
  }

  static void clientRegistered(const char* name, int registered, void* arg) {
    auto* u = static_cast<Unit*>(arg);
    const Watch* w = u->watch_.load(std::memory_order_acquire);
    if (registered || w == nullptr || name == nullptr) return;
    if (w->client == name) u->lost_.store(true);
  }

  // Runs on JACK's process thread: asks for the period in blocks of at most the prepared
  // size and spreads each over the port buffers.
  void render(jack_nframes_t frames) {
    // Announced before `rendering_` is read, so that stop() either sees this call or this
    // call sees stop()'s.
    inRender_.store(true);
    const bool on = rendering_.load();
    for (std::uint32_t c = 0; c < chans_; ++c) {
      buffers_[c] = static_cast<float*>(jack_port_get_buffer(ports_[c], frames));
    }
    for (jack_nframes_t done = 0; done < frames;) {
      const std::uint32_t n = std::min<std::uint32_t>(frames - done, prepared_);
      float* const block = block_.data();
      if (on && callback.inputProc != nullptr) {
        list_.mBuffers[0] = AudioBuffer{chans_, n * chans_ * 4, block};
        stamp_.mSampleTime = sampleTime_;
        AudioUnitRenderActionFlags flags = 0;
        callback.inputProc(callback.inputProcRefCon, &flags, &stamp_, 0, n, &list_);
      } else {
        std::fill(block, block + std::size_t(n) * chans_, 0.0f);
      }
      for (std::uint32_t c = 0; c < chans_; ++c) {
        float* out = buffers_[c];
        if (out == nullptr) continue;
        const float* in = block + c;
        for (std::uint32_t f = 0; f < n; ++f, in += chans_) out[done + f] = *in;
      }
      done += n;
      sampleTime_ += n;
    }
    inRender_.store(false);
  }

  jack_client_t* const client_;
  std::vector<jack_port_t*> ports_;
  std::uint32_t chans_ = 0;
  std::uint32_t prepared_ = 0;
  // The process thread's alone once the unit runs.
  std::vector<float> block_;
  std::vector<float*> buffers_;
  AudioBufferList list_{};
  AudioTimeStamp stamp_{};
  double sampleTime_ = 0;
  std::atomic<bool> rendering_{false};
  std::atomic<bool> inRender_{false};
  std::atomic<std::uint64_t> cycles_{0};  // periods the server has run us
  // Published to the notification thread once, before the client is activated.
  std::atomic<const Watch*> watch_{nullptr};
  std::unique_ptr<Watch> ownWatch_;
  std::atomic<bool> lost_{false};
};

// ---- The system ---------------------------------------------------------------------------

class JackAudio final : public PropertyTableAudio {
 public:
  ~JackAudio() override {
    if (unit_) unit_->deactivate();
  }

  // Only the unit puts the client in the graph; a client that never played holds no place
  // there, and the server forgets it with the process.
  void leave() override {
    if (!unit_ || !unit_->activated) return;
    unit_->stop();
    unit_->leave();
  }

  OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::optional<std::string>& outText) override {
    if (object == kAudioObjectSystemObject || isStream(object)) {
      return kAudioHardwareUnknownPropertyError;
    }
    const std::optional<AudioClient> d = live(object);
    if (!d) return kAudioHardwareBadObjectError;
    if (address.mSelector != kAudioObjectPropertyName) return kAudioHardwareUnknownPropertyError;
    outText = d->name;
    return noErr;
  }

  AudioComponent componentFindNext(AudioComponent after,
                                   const AudioComponentDescription& desc) override {
    return component_.findNext(after, desc);
  }

  OSStatus componentInstanceNew(AudioComponent component, AudioUnit* outUnit) override {
    if (const OSStatus s = component_.checkInstance(component, outUnit); s != noErr) return s;
    // One unit per process: it plays on the client the reads go through.
    jack_client_t* c = queryClient();
    if (c == nullptr || serverStopped()) return kAudioHardwareUnspecifiedError;
    if (!unit_) unit_ = std::make_unique<Unit>(c);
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
      const std::optional<AudioClient> d = live(value.device);
      if (!d || d->inputs.empty()) return kAudioHardwareBadDeviceError;
      u->device = value.device;
      u->deviceName = d->name;
      u->devicePorts = d->inputs;
      return noErr;
    }
    if (property == kAudioUnitProperty_StreamFormat) {
      const AudioStreamBasicDescription& f = value.format;
      // JACK plays at the server's rate and converts nothing.
      if (!isFloatFormat(f) || serverStopped() ||
          f.mSampleRate != static_cast<double>(jack_get_sample_rate(u->client()))) {
        return kAudioUnitErr_FormatNotSupported;
      }
      return u->takeFormat(f);
    }
    return u->takeCallback(value.callback, u->activated);
  }

  OSStatus unitInitialize(AudioUnit unit) override {
    Unit* u = mine(unit);
    if (u == nullptr) return kAudio_ParamError;
    if (u->initialized) return noErr;
    if (serverStopped()) return kAudioHardwareUnspecifiedError;
    if (u->device == kAudioObjectUnknown) {
      // Like the HAL unit, the default device is the system's default output.
      if (const OSStatus s = selectDefaultDevice(*this, unit); s != noErr) return s;
    }
    if (!u->haveFormat) {
      u->format = floatFormat(static_cast<double>(jack_get_sample_rate(u->client())),
                              static_cast<std::uint32_t>(u->devicePorts.size()));
      u->haveFormat = true;
    }
    const OSStatus s = u->prepare();
    if (s != noErr) return s;
    u->initialized = true;
    return noErr;
  }

  OSStatus outputUnitStart(AudioUnit unit) override {
    Unit* u = mine(unit);
    if (u == nullptr) return kAudio_ParamError;
    if (!u->initialized) return kAudioUnitErr_Uninitialized;
    if (serverStopped()) return kAudioHardwareUnspecifiedError;
    return u->start();
  }

  OSStatus outputUnitStop(AudioUnit unit) override {
    Unit* u = mine(unit);
    if (u == nullptr) return kAudio_ParamError;
    u->stop();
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
      if (sel == kAudioHardwarePropertyDefaultOutputDevice) {
        // The server's physical playback, when it has any.
        for (const AudioObjectID id : devices()) {
          if (const std::optional<AudioClient> d = live(id); d && d->physical) {
            return out.value(id);
          }
        }
        return kAudioHardwareUnknownPropertyError;
      }
      return kAudioHardwareUnknownPropertyError;
    }
    if (isStream(object)) {
      if (!live(object - 1)) return kAudioHardwareBadObjectError;
      // The device's latency already holds everything JACK reports past our ports.
      if (sel == kAudioStreamPropertyLatency) return out.value(std::uint32_t{0});
      return kAudioHardwareUnknownPropertyError;
    }
    if (sel == kAudioDevicePropertyDeviceIsAlive) return aliveRead(object, out);
    const std::optional<AudioClient> d = live(object);
    if (!d) return kAudioHardwareBadObjectError;
    jack_client_t* const c = queryClient();
    const bool output = address.mScope == kAudioObjectPropertyScopeOutput;
    const bool input = address.mScope == kAudioObjectPropertyScopeInput;
    const std::uint32_t channels =
        output ? static_cast<std::uint32_t>(d->inputs.size()) : (input ? d->outputs : 0);
    switch (sel) {
      case kAudioDevicePropertyStreamConfiguration: {
        if (!output && !input) return kAudioHardwareUnknownPropertyError;
        struct {
          std::uint32_t count;
          std::uint32_t pad;
          AudioBuffer buffer;
        } list{channels > 0 ? 1u : 0u, 0, AudioBuffer{channels, 0, nullptr}};
        static_assert(sizeof list == audioBufferListSize(1));
        return out.bytes(&list, static_cast<std::uint32_t>(audioBufferListSize(list.count)));
      }
      case kAudioDevicePropertyStreams: {
        if (!output && !input) return kAudioHardwareUnknownPropertyError;
        // Only the output side is a stream of ours; the inputs have none to name.
        if (!output || channels == 0) return out.none();
        const AudioObjectID stream = object + 1;
        return out.bytes(&stream, sizeof stream);
      }
      case kAudioDevicePropertyNominalSampleRate:
        return out.value(static_cast<double>(jack_get_sample_rate(c)));
      case kAudioDevicePropertyTransportType:
        return out.value(d->physical ? kAudioDeviceTransportTypeBuiltIn
                                     : kAudioDeviceTransportTypeVirtual);
      case kAudioDevicePropertyLatency:
        return out.value(output ? playbackLatency(c, d->inputs) : 0u);
      case kAudioDevicePropertySafetyOffset:
        return out.value(std::uint32_t{0});
      case kAudioDevicePropertyBufferFrameSize:
        return out.value(static_cast<std::uint32_t>(jack_get_buffer_size(c)));
      case kAudioObjectPropertyName:
        return out.text();
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  static bool isStream(AudioObjectID id) { return id >= kFirstDevice && (id - kFirstDevice) % 2; }

  std::size_t index(AudioObjectID device) const { return (device - kFirstDevice) / 2; }

  Unit* mine(AudioUnit unit) const {
    return unit != nullptr && unit == reinterpret_cast<AudioUnit>(unit_.get()) ? unit_.get()
                                                                               : nullptr;
  }

  // The devices now there: those with physical playback ports first, each group in the
  // order the process first met them.
  std::vector<AudioObjectID> devices() {
    jack_client_t* c = queryClient();
    std::vector<AudioObjectID> physical;
    std::vector<AudioObjectID> others;
    for (const AudioClient& d : audioClients(c)) {
      if (d.inputs.empty()) continue;
      (d.physical ? physical : others).push_back(idFor(clientUuid(c, d.name), d.name));
    }
    std::sort(physical.begin(), physical.end());
    std::sort(others.begin(), others.end());
    physical.insert(physical.end(), others.begin(), others.end());
    return physical;
  }

  AudioObjectID idFor(const std::optional<std::string>& uuid, const std::string& name) {
    for (std::size_t i = 0; i < records_.size(); ++i) {
      DeviceRecord& r = records_[i];
      if (uuid ? r.uuid == uuid : (!r.uuid && r.name == name)) {
        r.name = name;
        return static_cast<AudioObjectID>(kFirstDevice + 2 * i);
      }
    }
    records_.push_back(DeviceRecord{uuid, name});
    return static_cast<AudioObjectID>(kFirstDevice + 2 * (records_.size() - 1));
  }

  const DeviceRecord* record(AudioObjectID id) const {
    if (id < kFirstDevice || isStream(id) || index(id) >= records_.size()) return nullptr;
    return &records_[index(id)];
  }

  // The client has the uuid we met it with, or, without one, is still known by its name.
  bool sameClient(jack_client_t* c, const DeviceRecord& r) {
    return !r.uuid || clientUuid(c, r.name) == r.uuid;
  }

  // The device as it is now; nothing when the id names no device, its client has gone (or
  // another has taken its name) or the server has stopped.
  std::optional<AudioClient> live(AudioObjectID id) {
    const DeviceRecord* r = record(id);
    if (r == nullptr || serverStopped()) return std::nullopt;
    jack_client_t* c = queryClient();
    if (!sameClient(c, *r)) return std::nullopt;
    return audioClient(c, r->name);
  }

  // A device whose client has left, that lost a port we play into or one of our connections
  // to them, reads 0: it is no longer there to be played. When the server itself has
  // stopped nothing can be read, and the run ends when the process thread stops calling.
  OSStatus aliveRead(AudioObjectID id, PropertyAnswer& out) {
    const DeviceRecord* r = record(id);
    if (r == nullptr || serverStopped()) return kAudioHardwareBadObjectError;
    // The device the unit plays on is answered from what JACK has told us, without a word to
    // the server: the watchdog asks ten times a second, and a server that does not answer
    // (frozen) must not hold it.
    if (unit_ && unit_->device == id && unit_->activated) {
      return out.value(unit_->lost() ? 0u : 1u);
    }
    jack_client_t* c = queryClient();
    if (!sameClient(c, *r)) {
      if (!serverAnswers(c)) return kAudioHardwareBadObjectError;
      return out.value(std::uint32_t{0});
    }
    const std::optional<AudioClient> d = audioClient(c, r->name);
    return out.value(d && !d->inputs.empty() ? 1u : 0u);
  }

  std::vector<DeviceRecord> records_;
  std::unique_ptr<Unit> unit_;
  HalComponent component_;
};

}  // namespace

std::unique_ptr<AudioSystem> makeAudio() {
  return std::make_unique<JackAudio>();
}

}  // namespace clockpipe::platform::jack
