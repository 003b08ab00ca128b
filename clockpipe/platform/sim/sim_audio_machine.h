// The audio half of a simulated machine as read from its description (docs/sim-machine.md).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace clockpipe::platform::sim {

// Which reads of one object's properties fail, by selector.
struct FailingReads {
  std::map<std::uint32_t, bool> size;  // the size query fails
  std::map<std::uint32_t, bool> data;  // the data read fails
  std::map<std::uint32_t, bool> null;  // a text read succeeds with a null reference
  bool failsSize(std::uint32_t s) const { return size.count(s) != 0; }
  bool failsData(std::uint32_t s) const { return data.count(s) != 0; }
  bool givesNull(std::uint32_t s) const { return null.count(s) != 0; }
};

struct SimStream {
  AudioObjectID id = 0;
  std::uint32_t channels = 0;
  std::uint32_t latency = 0;
  FailingReads fail;
};

struct SimDevice {
  AudioObjectID id = 0;
  std::string name;
  std::vector<SimStream> outputs;
  std::vector<SimStream> inputs;
  double rate = 48000.0;
  std::uint32_t transport = 0;
  std::uint32_t latency = 0;
  std::uint32_t safetyOffset = 0;
  std::uint32_t bufferFrames = 512;
  std::uint32_t alive = 1;
  bool freeRunning = false;
  FailingReads fail;
  // Faults on cue, counted in rendered blocks; -1: never.
  std::int64_t aliveZeroAfter = -1;
  std::int64_t stopAfter = -1;
  std::int64_t aliveFailsAfter = -1;
};

// Status given by the output unit's steps; nullopt: the step succeeds.
struct UnitRefusals {
  bool find = false;
  std::optional<OSStatus> instance;  // 0: status 0 but no instance
  std::optional<OSStatus> currentDevice;
  std::optional<OSStatus> streamFormat;
  std::optional<OSStatus> renderCallback;
  std::optional<OSStatus> initialize;
  std::optional<OSStatus> start;

  // The refusal of the unit property step `property`, if the description gives one.
  std::optional<OSStatus> of(AudioUnitPropertyID property) const {
    switch (property) {
      case kAudioOutputUnitProperty_CurrentDevice:
        return currentDevice;
      case kAudioUnitProperty_StreamFormat:
        return streamFormat;
      case kAudioUnitProperty_SetRenderCallback:
        return renderCallback;
      default:
        return std::nullopt;
    }
  }
};

struct SimMachine {
  std::vector<SimDevice> devices;  // in system order
  std::optional<AudioObjectID> defaultOutput;
  FailingReads systemFail;
  UnitRefusals refuse;
  std::string capturePath;  // empty: nothing is captured
};

// Reads the "audio" member of a description and nothing else of it. A member it does not
// know, a value of the wrong kind, or a count the platform cannot express ends the process
// with the machine's fatal line, naming where the value stands ("audio.devices[1].rate").
SimMachine readMachine(const nlohmann::json& description);

}  // namespace clockpipe::platform::sim
