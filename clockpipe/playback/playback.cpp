#include "playback/playback.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/queries.h"
#include "common/console.h"
#include "common/options.h"
#include "common/text.h"
#include "platform/stream_format.h"
#include "playback/render.h"
#include "playback/ring.h"

namespace clockpipe {

using namespace platform;

namespace {

// The watchdog's pass period and its limits, counted in passes.
constexpr useconds_t kPassMicros = 5000;
constexpr std::int64_t kAliveEvery = 20;
constexpr std::int64_t kQuietLimit = 200;

std::string num(std::int64_t v) {
  return std::to_string(v);
}

AudioObjectID findDevice(const std::string& deviceText) {
  std::vector<AudioObjectID> outs;
  for (const AudioObjectID id : deviceIDs()) {
    if (outputChannels(id) > 0) outs.push_back(id);
  }
  std::vector<std::string> names;
  names.reserve(outs.size());
  for (const AudioObjectID id : outs) names.push_back(stringProp(id, kAudioObjectPropertyName));
  std::optional<std::size_t> chosen =
      chooseByName(deviceText, names, EmptyRequest::ContainedInEveryName);
  // A device is also known by its UID where the system has one (PipeWire's node.name, what
  // pw-link and wpctl show), by the same rule: an exact UID beats a name that only contains
  // the text, and a UID that contains it comes last. Devices without a UID take no part.
  const std::string lw = lowerCased(deviceText);
  if (!chosen || lowerCased(names[*chosen]) != lw) {
    std::vector<std::string> uids;
    uids.reserve(outs.size());
    for (const AudioObjectID id : outs) {
      uids.push_back(lowerCased(stringProp(id, kAudioDevicePropertyDeviceUID)));
    }
    std::optional<std::size_t> byUid;
    for (std::size_t i = 0; i < uids.size() && !byUid; ++i) {
      if (!uids[i].empty() && uids[i] == lw) byUid = i;
    }
    for (std::size_t i = 0; i < uids.size() && !byUid && !chosen && !lw.empty(); ++i) {
      if (uids[i].find(lw) != std::string::npos) byUid = i;
    }
    if (byUid) chosen = byUid;
  }
  if (!chosen) fail("no output device matching \"" + deviceText + "\"");
  return outs[*chosen];
}

// "pos " + played + " " + underruns, written into `buf`, which holds any two 64-bit numbers.
std::string_view posLine(char (&buf)[48], std::int64_t played, std::int64_t underruns) {
  const int n = std::snprintf(buf, sizeof buf, "pos %lld %lld", static_cast<long long>(played),
                              static_cast<long long>(underruns));
  return {buf, static_cast<std::size_t>(n)};
}

// One pass costs a copy of the counts, which render never waits for, and one line formatted
// on the stack: nothing allocated, no lock.
[[noreturn]] void watch(const SampleRing& ring, AudioUnit unit, AudioObjectID devID,
                        const std::string& devName) {
  std::int64_t lastCalls = -1;
  std::int64_t quietTicks = 0;
  std::int64_t tick = 0;
  char line[48];
  for (;;) {
    // The end first: seen together with nothing buffered, every frame read has been taken.
    const bool ended = ring.ended();
    const SampleRing::Counts now = ring.counts();
    if (!statusLine(posLine(line, now.played, now.underruns))) {
      // No one reads the position any more: the run is over, and not as played out.
      audio().outputUnitStop(unit);
      endProcess(1);
    }
    if (ended && now.buffered == 0) {
      audio().outputUnitStop(unit);
      endProcess(0);
    }
    quietTicks = now.calls == lastCalls ? quietTicks + 1 : 0;
    lastCalls = now.calls;
    tick += 1;
    if (tick % kAliveEvery == 0 && !deviceAlive(devID)) {
      (void)statusLine("err " + devName + " went away");
      endProcess(1);
    }
    if (quietTicks >= kQuietLimit) {
      (void)statusLine("err " + devName + " stopped asking for audio");
      endProcess(1);
    }
    ::usleep(kPassMicros);
  }
}

}  // namespace

void runPlayback() {
  const std::string deviceText = *take("--device");
  const std::optional<std::string> channelText = take("--channels");
  if (!channelText) fail("--channels is required");
  const double ringMs = readRingMs(take("--ring-ms"));

  const AudioObjectID devID = findDevice(deviceText);
  const std::int64_t nOut = outputChannels(devID);
  const std::vector<std::int64_t> sel = readChannels(*channelText);
  if (sel.empty()) fail("--channels is empty");
  for (const std::int64_t s : sel) {
    if (s < 1 || s > nOut) {
      fail("channel " + num(s) + " doesn't exist: the device has " + num(nOut) + " outputs");
    }
  }
  const double sr = nominalRate(devID);

  // Both live until the process ends: the device may call render until then.
  SampleRing& ring =
      *SampleRing::create(static_cast<std::int64_t>(sel.size()), sr, ringMs).release();
  RenderSource& source = *new RenderSource{ring, makeRouting(sel)};

  AudioSystem& sys = audio();
  const AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                       kAudioUnitManufacturer_Apple, 0, 0};
  const AudioComponent component = sys.componentFindNext(nullptr, desc);
  if (component == nullptr) fail("no HAL output unit");
  AudioUnit unitOpt = nullptr;
  if (sys.componentInstanceNew(component, &unitOpt) != noErr || unitOpt == nullptr) {
    fail("can't create HAL unit");
  }
  if (sys.unitSetProperty(unitOpt, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global,
                          0, &devID, sizeof devID) != noErr) {
    fail("can't select the device");
  }
  // nOut fits: a backend reports at most 1,073,741,823 output channels on a device, so that
  // 4 bytes each fit the 32-bit frame size (platform.h, "Counts").
  const auto channels = static_cast<std::uint32_t>(nOut);
  const AudioStreamBasicDescription asbd = floatFormat(sr, channels);
  if (sys.unitSetProperty(unitOpt, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &asbd,
                          sizeof asbd) != noErr) {
    fail("the device refused " + num(nOut) + " float channels at " + formatRate(sr) + " Hz");
  }
  // The callback's reference value carries everything it reads: no process-wide state.
  const AURenderCallbackStruct cb{render, &source};
  if (sys.unitSetProperty(unitOpt, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                          &cb, sizeof cb) != noErr) {
    fail("can't set the render callback");
  }
  if (sys.unitInitialize(unitOpt) != noErr) fail("can't initialize the unit");
  if (sys.outputUnitStart(unitOpt) != noErr) fail("can't start the unit");

  if (!statusLine("ok " + num(wholeHz(sr)) + " " + num(nOut) + " " + num(latencyFrames(devID)) +
                  " " + stringProp(devID, kAudioObjectPropertyName))) {
    sys.outputUnitStop(unitOpt);
    endProcess(1);
  }
  startReader(ring);
  const std::string devName = stringProp(devID, kAudioObjectPropertyName);
  watch(ring, unitOpt, devID, devName);
}

}  // namespace clockpipe
