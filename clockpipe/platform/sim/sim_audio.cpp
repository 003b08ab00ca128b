// The simulated audio system: devices answer property reads from the description, and the
// one HAL output unit plays on a render thread of its own, block by block.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/hal_unit.h"
#include "platform/property_data.h"
#include "platform/sim/description.h"
#include "platform/sim/sim_audio_machine.h"
#include "platform/sim/sim_capture.h"

namespace clockpipe::platform::sim {
namespace {

// The furthest ahead a paced device's next block may be due: about 31 years in nanoseconds,
// far inside what the clock counts. A block due later than that (a rate of a few parts per
// billion of a hertz) is never due; the device waits for the unit to stop.
constexpr double kHorizonNs = 1e18;

std::vector<unsigned char> bufferListBytes(const std::vector<SimStream>& streams) {
  const auto n = static_cast<std::uint32_t>(streams.size());
  std::vector<unsigned char> b(audioBufferListSize(n));
  auto* list = reinterpret_cast<AudioBufferList*>(b.data());
  list->mNumberBuffers = n;
  for (std::uint32_t i = 0; i < n; ++i) {
    AudioBuffer buf{streams[i].channels, 0, nullptr};
    std::memcpy(b.data() + audioBufferListSize(i), &buf, sizeof buf);
  }
  return b;
}

class SimAudio final : public PropertyTableAudio {
 public:
  explicit SimAudio(SimMachine machine) : m_(std::move(machine)) {}

  ~SimAudio() override { stopRendering(); }

  OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::optional<std::string>& outText) override {
    const SimDevice* d = device(object);
    if (d == nullptr) {
      return object == kAudioObjectSystemObject || stream(object) != nullptr
                 ? kAudioHardwareUnknownPropertyError
                 : kAudioHardwareBadObjectError;
    }
    if (address.mSelector != kAudioObjectPropertyName) return kAudioHardwareUnknownPropertyError;
    if (d->fail.failsData(address.mSelector)) return kAudioHardwareUnknownPropertyError;
    if (d->fail.givesNull(address.mSelector)) {
      outText.reset();
      return noErr;
    }
    outText = d->name;
    return noErr;
  }

  AudioComponent componentFindNext(AudioComponent after,
                                   const AudioComponentDescription& desc) override {
    if (m_.refuse.find) return nullptr;
    return component_.findNext(after, desc);
  }

  OSStatus componentInstanceNew(AudioComponent component, AudioUnit* outUnit) override {
    if (const OSStatus s = component_.checkInstance(component, outUnit); s != noErr) return s;
    if (m_.refuse.instance) {
      *outUnit = nullptr;
      return *m_.refuse.instance;
    }
    *outUnit = reinterpret_cast<AudioUnit>(&unitTag_);
    return noErr;
  }

  OSStatus unitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                           AudioUnitElement element, const void* data,
                           std::uint32_t dataSize) override {
    if (unit != reinterpret_cast<AudioUnit>(&unitTag_) || data == nullptr) return kAudio_ParamError;
    // A step the description refuses is refused whatever it was given.
    if (const std::optional<OSStatus> refused = m_.refuse.of(property)) return *refused;
    UnitProperty value;
    if (const OSStatus s = readUnitProperty(property, scope, element, data, dataSize, value);
        s != noErr) {
      return s;
    }
    if (property == kAudioOutputUnitProperty_CurrentDevice) {
      const SimDevice* d = device(value.device);
      if (d == nullptr || d->outputs.empty()) return kAudioHardwareBadDeviceError;
      current_ = d;
      return noErr;
    }
    if (property == kAudioUnitProperty_StreamFormat) {
      // The hardware converts any positive rate; zero or less is no rate at all.
      if (!isFloatFormat(value.format) || !(value.format.mSampleRate > 0.0)) {
        return kAudioUnitErr_FormatNotSupported;
      }
      format_ = value.format;
      haveFormat_ = true;
      return noErr;
    }
    callback_ = value.callback;
    return noErr;
  }

  OSStatus unitInitialize(AudioUnit unit) override {
    if (unit != reinterpret_cast<AudioUnit>(&unitTag_)) return kAudio_ParamError;
    if (m_.refuse.initialize) return *m_.refuse.initialize;
    initialized_ = true;
    return noErr;
  }

  OSStatus outputUnitStart(AudioUnit unit) override {
    if (unit != reinterpret_cast<AudioUnit>(&unitTag_)) return kAudio_ParamError;
    if (m_.refuse.start) return *m_.refuse.start;
    if (!initialized_) return kAudioUnitErr_Uninitialized;
    if (running_.load()) return noErr;
    if (current_ == nullptr) {
      // The unit's default device is the system's default output.
      if (m_.defaultOutput) current_ = device(*m_.defaultOutput);
      if (current_ == nullptr) return kAudioHardwareBadDeviceError;
    }
    if (!haveFormat_) {
      format_ = floatFormat(current_->rate, 2);
    }
    // Everything the device's thread needs is made here, on the caller's thread: a block that
    // can't be had is this step's failure, not a device that silently never plays.
    const std::uint32_t frames = current_->bufferFrames > 0 ? current_->bufferFrames : 1;
    if (std::uint64_t(frames) * format_.mBytesPerFrame > 0xFFFFFFFFull) {
      return kAudioUnitErr_FormatNotSupported;  // a block's byte size would not fit its field
    }
    try {
      block_.assign(std::size_t(frames) * format_.mChannelsPerFrame, 0.0f);
    } catch (const std::bad_alloc&) {
      return kAudioHardwareUnspecifiedError;
    }
    if (!m_.capturePath.empty() && !capture_.isOpen()) {
      capture_.open(m_.capturePath, format_.mChannelsPerFrame,
                    current_->rate > 0 ? current_->rate : format_.mSampleRate);
    }
    stopRequested_ = false;
    running_.store(true);
    try {
      renderer_ = std::thread([this] { renderLoop(); });
    } catch (const std::system_error&) {
      running_.store(false);
      return kAudioHardwareUnspecifiedError;
    }
    return noErr;
  }

  OSStatus outputUnitStop(AudioUnit unit) override {
    if (unit != reinterpret_cast<AudioUnit>(&unitTag_)) return kAudio_ParamError;
    stopRendering();
    return noErr;
  }

 private:
  const SimDevice* device(AudioObjectID id) const {
    for (const SimDevice& d : m_.devices) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }

  const SimStream* stream(AudioObjectID id) const {
    for (const SimDevice& d : m_.devices) {
      for (const SimStream& s : d.outputs) {
        if (s.id == id) return &s;
      }
      for (const SimStream& s : d.inputs) {
        if (s.id == id) return &s;
      }
    }
    return nullptr;
  }

  // Every property of the machine, answering its size and its data alike. A description's
  // failing reads are either kind, by selector.
  OSStatus property(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    PropertyAnswer& out) override {
    const std::uint32_t sel = address.mSelector;
    const auto fails = [&](const FailingReads& f) {
      return out.sizeOnly() ? f.failsSize(sel) : f.failsData(sel);
    };
    if (object == kAudioObjectSystemObject) {
      if (fails(m_.systemFail)) return kAudioHardwareUnknownPropertyError;
      if (sel == kAudioHardwarePropertyDevices) {
        std::vector<AudioObjectID> ids;
        for (const SimDevice& d : m_.devices) ids.push_back(d.id);
        return out.bytes(ids.data(),
                         static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID)));
      }
      if (sel == kAudioHardwarePropertyDefaultOutputDevice && m_.defaultOutput) {
        return out.value(*m_.defaultOutput);
      }
      return kAudioHardwareUnknownPropertyError;
    }
    if (const SimStream* st = stream(object)) {
      if (fails(st->fail)) return kAudioHardwareUnknownPropertyError;
      if (sel == kAudioStreamPropertyLatency) return out.value(st->latency);
      return kAudioHardwareUnknownPropertyError;
    }
    const SimDevice* d = device(object);
    if (d == nullptr) return kAudioHardwareBadObjectError;
    if (fails(d->fail)) return kAudioHardwareUnknownPropertyError;
    const bool output = address.mScope == kAudioObjectPropertyScopeOutput;
    const bool input = address.mScope == kAudioObjectPropertyScopeInput;
    switch (sel) {
      case kAudioDevicePropertyStreamConfiguration: {
        if (!output && !input) return kAudioHardwareUnknownPropertyError;
        const std::vector<unsigned char> list = bufferListBytes(output ? d->outputs : d->inputs);
        return out.bytes(list.data(), static_cast<std::uint32_t>(list.size()));
      }
      case kAudioDevicePropertyStreams: {
        if (!output && !input) return kAudioHardwareUnknownPropertyError;
        std::vector<AudioObjectID> ids;
        for (const SimStream& s : output ? d->outputs : d->inputs) ids.push_back(s.id);
        return out.bytes(ids.data(),
                         static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID)));
      }
      case kAudioDevicePropertyNominalSampleRate:
        return out.value(d->rate);
      case kAudioDevicePropertyTransportType:
        return out.value(d->transport);
      case kAudioDevicePropertyLatency:
        return out.value(output ? d->latency : 0u);
      case kAudioDevicePropertySafetyOffset:
        return out.value(output ? d->safetyOffset : 0u);
      case kAudioDevicePropertyBufferFrameSize:
        return out.value(d->bufferFrames);
      case kAudioDevicePropertyDeviceIsAlive:
        return aliveRead(*d, out);
      case kAudioObjectPropertyName:
        return out.text();
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  OSStatus aliveRead(const SimDevice& d, PropertyAnswer& out) const {
    const std::int64_t played = blocks_.load(std::memory_order_acquire);
    const bool playing = &d == current_;
    if (playing && d.aliveFailsAfter >= 0 && played >= d.aliveFailsAfter) {
      return kAudioHardwareBadObjectError;
    }
    std::uint32_t alive = d.alive;
    if (playing && d.aliveZeroAfter >= 0 && played >= d.aliveZeroAfter) alive = 0;
    return out.value(alive);
  }

  void stopRendering() {
    if (running_.exchange(false)) {
      {
        std::lock_guard<std::mutex> g(stopMutex_);
        stopRequested_ = true;
      }
      stopCv_.notify_all();
      if (renderer_.joinable()) renderer_.join();
    }
    capture_.finish();
  }

  using Clock = std::chrono::steady_clock;

  // Waits until `due` (nothing: for ever), or until stop is asked for. True: stop.
  bool waitUntil(const std::optional<Clock::time_point>& due) {
    std::unique_lock<std::mutex> g(stopMutex_);
    if (!due) {
      stopCv_.wait(g, [this] { return stopRequested_; });
      return true;
    }
    return stopCv_.wait_until(g, *due, [this] { return stopRequested_; });
  }

  // The device's own thread. Blocks are due at t0 + k × period, computed from k each time so
  // that rounding never accumulates into drift.
  void renderLoop() {
    try {
      const SimDevice& d = *current_;
      const std::uint32_t frames = d.bufferFrames > 0 ? d.bufferFrames : 1;
      const std::uint32_t chans = format_.mChannelsPerFrame;
      const double rate =
          d.rate > 0 ? d.rate : (format_.mSampleRate > 0 ? format_.mSampleRate : 48000);
      AudioBufferList list{};
      list.mNumberBuffers = 1;
      AudioTimeStamp stamp{};
      stamp.mFlags = kAudioTimeStampSampleTimeValid;
      AudioUnitRenderActionFlags flags = 0;

      const Clock::time_point t0 = Clock::now();
      for (std::int64_t k = 0;; ++k) {
        if (!running_.load(std::memory_order_acquire)) return;
        if (d.stopAfter >= 0 && k >= d.stopAfter) {
          // The device has stopped asking; it stays silent until the unit is stopped.
          waitUntil(std::nullopt);
          return;
        }
        if (d.freeRunning) {
          // No pacing, but the shortest sleep the system offers between blocks: a device
          // that spins on the processor starves the very threads that feed it.
          if (k > 0) {
            const timespec tiny{0, 1000};
            nanosleep(&tiny, nullptr);
          }
        } else {
          // In floating point first: k × frames / rate overflows any integer clock for a
          // small enough rate, and such a block is simply never due.
          const double offsetNs = static_cast<double>(k) * frames * 1e9 / rate;
          std::optional<Clock::time_point> due;
          if (offsetNs < kHorizonNs) {
            due = t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(offsetNs));
          }
          if (waitUntil(due)) return;
        }
        list.mBuffers[0] =
            AudioBuffer{chans, static_cast<std::uint32_t>(block_.size() * 4), block_.data()};
        stamp.mSampleTime = static_cast<double>(k) * frames;
        flags = 0;
        if (callback_.inputProc != nullptr) {
          callback_.inputProc(callback_.inputProcRefCon, &flags, &stamp, 0, frames, &list);
        } else {
          std::fill(block_.begin(), block_.end(), 0.0f);
        }
        blocks_.store(k + 1, std::memory_order_release);
        capture_.push(block_.data(), block_.size());
      }
    } catch (...) {
      // A simulated device that cannot go on simply stops asking for audio.
    }
  }

  SimMachine m_;
  HalComponent component_;
  char unitTag_ = 0;
  const SimDevice* current_ = nullptr;
  AudioStreamBasicDescription format_{};
  bool haveFormat_ = false;
  AURenderCallbackStruct callback_{};
  bool initialized_ = false;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> blocks_{0};
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;
  std::thread renderer_;
  std::vector<float> block_;  // one block of the stream format, made at start
  Capture capture_;
};

}  // namespace

std::unique_ptr<AudioSystem> audioFrom(const nlohmann::json& description) {
  try {
    return std::make_unique<SimAudio>(readMachine(description));
  } catch (const std::exception& e) {
    // Every value is checked as it is read; what is left is the memory to hold it all.
    machineFailed(std::string("can't hold the audio description: ") + e.what());
  }
}

}  // namespace clockpipe::platform::sim
