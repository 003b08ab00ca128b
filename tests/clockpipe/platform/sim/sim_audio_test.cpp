// The simulated audio machine on its own: unit steps, the render thread, capture and faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/sim/sim.h"

namespace clockpipe::platform {
namespace {

using nlohmann::json;

// Drives a simulated audio machine, built from a JSON description, through the same AudioUnit
// calls a real output unit takes. Each test composes a description, makes the system, and in most
// cases runs a common start-up sequence that installs a render callback. The callback fills blocks
// with a predictable pattern on the device's thread and publishes what it saw through atomics,
// which the test thread polls with a time limit. A unit that started must be stopped before its
// counters go out of scope, because the render thread writes to them.
struct Calls {
  std::atomic<int> count{0};
  std::atomic<std::uint32_t> frames{0};
  std::atomic<std::uint32_t> channels{0};
  std::atomic<std::uint32_t> bytes{0};
};

// Runs on the simulated device's thread: writes sample i×chans+c = call + i + c/100.
OSStatus countingRender(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                        std::uint32_t, std::uint32_t frames, AudioBufferList* io) {
  auto* calls = static_cast<Calls*>(ref);
  // Zero-based index of this block, since the count is raised only at the end of the callback.
  const int call = calls->count.load();
  const std::uint32_t chans = io->mBuffers[0].mNumberChannels;
  auto* out = static_cast<float*>(io->mBuffers[0].mData);
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (std::uint32_t c = 0; c < chans; ++c) {
      // Powers of two as divisors keep these small sums exact in float, so the capture test can
      // compare with equality. Block 2, frame 97, channel 1 gives 2 + 0.0947265625 + 0.125 =
      // 2.2197265625.
      out[i * chans + c] =
          static_cast<float>(call) + static_cast<float>(i) / 1024.0f + static_cast<float>(c) / 8.0f;
    }
  }
  calls->frames = frames;
  calls->channels = chans;
  calls->bytes = io->mBuffers[0].mDataByteSize;
  // Raised last, so a test that sees the new count also sees the frames, channels and bytes stored
  // for that block.
  calls->count.fetch_add(1);
  return noErr;
}

const AudioComponentDescription kHal{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                     kAudioUnitManufacturer_Apple, 0, 0};

// Interleaved 32-bit float: without the non-interleaved flag all channels share one buffer, which
// is why the callback looks only at mBuffers[0]. Three channels make 12 bytes per frame and, with
// one frame per packet, 12 per packet.
AudioStreamBasicDescription floatFormat(double rate, std::uint32_t chans) {
  return {rate,
          kAudioFormatLinearPCM,
          kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
          4 * chans,
          1,
          4 * chans,
          chans,
          32,
          0};
}

// Goes through the steps of a normal start-up and reports the first refused one (its status).
struct Started {
  AudioUnit unit = nullptr;
  OSStatus status = noErr;
  // Empty means every step passed. Test this rather than the status, which can be noErr even when
  // the instance step was refused.
  std::string step;
};

// Stops at the first refusal, leaving later steps untried. The pointer in calls goes to the render
// thread, so it must stay valid until the unit is stopped.
Started startUnit(AudioSystem& sys, AudioObjectID dev, std::uint32_t chans, double rate,
                  Calls* calls) {
  Started s;
  AudioComponent comp = sys.componentFindNext(nullptr, kHal);
  if (comp == nullptr) return {nullptr, -1, "find"};
  // A null unit counts as a refusal even with noErr, so the later calls never receive a null unit.
  if ((s.status = sys.componentInstanceNew(comp, &s.unit)) != noErr || s.unit == nullptr) {
    s.step = "instance";
    return s;
  }
  // Keeps only the first failure; the name and status are left alone once a step has been
  // recorded.
  auto step = [&](const char* name, OSStatus st) {
    if (s.step.empty() && st != noErr) {
      s.step = name;
      s.status = st;
    }
  };
  step("current_device", sys.unitSetProperty(s.unit, kAudioOutputUnitProperty_CurrentDevice,
                                             kAudioUnitScope_Global, 0, &dev, 4));
  if (!s.step.empty()) return s;
  const AudioStreamBasicDescription f = floatFormat(rate, chans);
  step("stream_format", sys.unitSetProperty(s.unit, kAudioUnitProperty_StreamFormat,
                                            kAudioUnitScope_Input, 0, &f, sizeof f));
  if (!s.step.empty()) return s;
  const AURenderCallbackStruct cb{countingRender, calls};
  step("render_callback", sys.unitSetProperty(s.unit, kAudioUnitProperty_SetRenderCallback,
                                              kAudioUnitScope_Input, 0, &cb, sizeof cb));
  if (!s.step.empty()) return s;
  step("initialize", sys.unitInitialize(s.unit));
  if (!s.step.empty()) return s;
  step("start", sys.outputUnitStart(s.unit));
  return s;
}

// Builds a one-device description. Keys in extra land beside "devices" in the audio section, so
// {"capture", path} becomes audio.capture; a key already there would be replaced.
json machine(json device, json extra = json::object()) {
  json audio = {{"devices", json::array({device})}};
  for (auto& [k, v] : extra.items()) audio[k] = v;
  return {{"audio", audio}, {"midi", {{"anything", "is ignored here"}}}};
}

const json kDevice = {{"id", 7},
                      {"name", "Sim"},
                      {"rate", 48000},
                      {"buffer_frames", 480},
                      {"output_streams", json::array({{{"channels", 4}}})}};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return cond();
}

std::uint32_t aliveValue(AudioSystem& sys, AudioObjectID dev, OSStatus& status) {
  // Starts at 1, so a returned 0 must have been written by the call.
  std::uint32_t v = 1;
  std::uint32_t size = 4;
  status = sys.getPropertyData(
      dev, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0}, size, &v);
  return v;
}

TEST(SimAudio, EachUnitStepCanBeRefusedWithItsStatus) {
  const std::pair<const char*, OSStatus> cases[] = {{"instance", -4},      {"current_device", -5},
                                                    {"stream_format", -6}, {"render_callback", -7},
                                                    {"initialize", -8},    {"start", -9}};
  for (const auto& [step, status] : cases) {
    auto sys = sim::makeAudio(machine(kDevice, {{"refuse", {{step, status}}}}).dump());
    Calls calls;
    const Started s = startUnit(*sys, 7, 2, 48000, &calls);
    EXPECT_EQ(s.step, step);
    EXPECT_EQ(s.status, status) << step;
  }
  auto sys = sim::makeAudio(machine(kDevice, {{"refuse", {{"find", true}}}}).dump());
  EXPECT_EQ(sys->componentFindNext(nullptr, kHal), nullptr);

  // Status 0 without an instance is a refusal too.
  auto noUnit = sim::makeAudio(machine(kDevice, {{"refuse", {{"instance", 0}}}}).dump());
  // A non-null filler, so the null expected below has to come from the call itself.
  AudioUnit unit = reinterpret_cast<AudioUnit>(&unit);
  EXPECT_EQ(noUnit->componentInstanceNew(noUnit->componentFindNext(nullptr, kHal), &unit), noErr);
  EXPECT_EQ(unit, nullptr);
}

TEST(SimAudio, RefusesAFormatWithoutARateAndAnUnknownDevice) {
  auto sys = sim::makeAudio(machine(kDevice).dump());
  Calls calls;
  // The device is valid here, so start-up gets past current_device and fails on the zero rate.
  EXPECT_EQ(startUnit(*sys, 7, 2, 0.0, &calls).step, "stream_format");
  EXPECT_EQ(startUnit(*sys, 99, 2, 48000, &calls).step, "current_device");
}

TEST(SimAudio, PacedRenderThreadCallsPerBufferFrameSizeBlock) {
  auto sys = sim::makeAudio(machine(kDevice).dump());
  Calls calls;
  const auto t0 = std::chrono::steady_clock::now();
  const Started s = startUnit(*sys, 7, 4, 48000, &calls);
  ASSERT_EQ(s.step, "");
  // 480 frames at 48 kHz: one block every 10 ms.
  ASSERT_TRUE(waitFor([&] { return calls.count >= 31; }, std::chrono::seconds(10)));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sys->outputUnitStop(s.unit);
  const int after = calls.count;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The 50 ms pause would have held about five more blocks.
  EXPECT_EQ(calls.count, after) << "the callback ran after stop returned";
  // The clock was read before start-up, which can only lengthen the measured time; the bound
  // leaves 10 ms of slack below 300 ms.
  EXPECT_GE(elapsed, 0.29);  // 31 blocks are due at 0, 10, ..., 300 ms
  EXPECT_EQ(calls.frames, 480u);
  EXPECT_EQ(calls.channels, 4u);
  EXPECT_EQ(calls.bytes, 480u * 4 * 4);
}

// A paced device plays its first block at once and the next one a period later. For a rate
// of a few parts per billion of a hertz that period overflowed the deadline arithmetic and
// the device spun; now such a block is simply never due. Whatever the period, stop returns
// without waiting it out.
TEST(SimAudio, ASlowPacedDeviceWaitsAndStopsAtOnce) {
  // With 480 frames per block the periods are 480 s, then 4.8e11 s, which is too many nanoseconds
  // for 64 bits, and finally a division that gives infinity in double.
  for (const double rate : {1.0, 1e-9, 5e-324}) {
    json dev = kDevice;
    dev["rate"] = rate;
    auto sys = sim::makeAudio(machine(dev).dump());
    Calls calls;
    const Started s = startUnit(*sys, 7, 2, 48000, &calls);
    ASSERT_EQ(s.step, "") << rate;
    ASSERT_TRUE(waitFor([&] { return calls.count >= 1; }, std::chrono::seconds(10))) << rate;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The unit's format still says 48000, which would have given about 20 blocks in this time, so
    // pacing must follow the device's rate.
    EXPECT_EQ(calls.count, 1) << rate;
    const auto t0 = std::chrono::steady_clock::now();
    sys->outputUnitStop(s.unit);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << rate;
    EXPECT_EQ(calls.count, 1) << rate;
  }
}

TEST(SimAudio, FreeRunningDeviceDoesNotWait) {
  json dev = kDevice;
  dev["clock"] = "free";
  auto sys = sim::makeAudio(machine(dev).dump());
  Calls calls;
  const Started s = startUnit(*sys, 7, 2, 48000, &calls);
  ASSERT_EQ(s.step, "");
  // 2000 blocks would take 20 s when paced.
  EXPECT_TRUE(waitFor([&] { return calls.count >= 2000; }, std::chrono::seconds(10)));
  sys->outputUnitStop(s.unit);
}

TEST(SimAudio, CaptureHoldsEveryRenderedSampleAsFloatWav) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sim_capture_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out.wav").string();
  json dev = kDevice;
  dev["clock"] = "free";
  // Fixes the capture at exactly 25 blocks although the device runs free.
  dev["faults"] = {{"stop_after_blocks", 25}};
  auto sys = sim::makeAudio(machine(dev, {{"capture", path}}).dump());
  Calls calls;
  // Three channels on a four-channel device: the header and samples below must follow the unit's
  // format.
  const Started s = startUnit(*sys, 7, 3, 48000, &calls);
  ASSERT_EQ(s.step, "");
  // Equality is dependable only because of the stop cue; a free-running count could otherwise jump
  // past 25 between polls.
  ASSERT_TRUE(waitFor([&] { return calls.count == 25; }, std::chrono::seconds(10)));
  sys->outputUnitStop(s.unit);

  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Header size: 12 for RIFF, 36 for JUNK, 26 for fmt, 12 for fact and 8 for the data header.
  // Asserted so that the fixed-offset reads stay inside the vector.
  ASSERT_GE(bytes.size(), 94u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    // Copied because offsets such as 82 are not aligned for a 32-bit read. The bytes are taken in
    // host order, which matches RIFF on a little-endian machine.
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  // RIFF with a JUNK chunk that keeps the place of RF64's ds64, then fmt, fact and data.
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  // The RIFF size leaves out its own 8 bytes of tag and length.
  EXPECT_EQ(u32(4), bytes.size() - 8);
  EXPECT_EQ(std::string(bytes.data() + 12, 4), "JUNK");
  // The size of a ds64 body with an empty table: three 64-bit sizes and a 32-bit count.
  EXPECT_EQ(u32(16), 28u);
  EXPECT_EQ(std::string(bytes.data() + 48, 4), "fmt ");
  EXPECT_EQ(u16(56), 3);  // IEEE float
  EXPECT_EQ(u16(58), 3);
  EXPECT_EQ(u32(60), 48000u);
  EXPECT_EQ(u16(70), 32);
  EXPECT_EQ(std::string(bytes.data() + 74, 4), "fact");
  const std::size_t samples = 25u * 480 * 3;
  // fact counts frames, not single samples: 36000 / 3 = 12000.
  EXPECT_EQ(u32(82), samples / 3);
  EXPECT_EQ(std::string(bytes.data() + 86, 4), "data");
  ASSERT_EQ(u32(90), samples * 4);
  ASSERT_EQ(bytes.size(), 94 + samples * 4);
  std::vector<float> data(samples);
  std::memcpy(data.data(), bytes.data() + 94, samples * 4);
  for (int call = 0; call < 25; ++call) {
    // Checks frames 0, 97, 194, 291 and 388 of each block.
    for (int i = 0; i < 480; i += 97) {
      for (int c = 0; c < 3; ++c) {
        const float want = static_cast<float>(call) + static_cast<float>(i) / 1024.0f +
                           static_cast<float>(c) / 8.0f;
        // Block 1, frame 97, channel 2 is at (480 + 97) * 3 + 2 = 1733 and must hold 1.3447265625.
        ASSERT_EQ(data[(std::size_t(call) * 480 + i) * 3 + c], want) << call << " " << i;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(SimAudio, FaultsOnCue) {
  json dev = kDevice;
  dev["clock"] = "free";
  // The two cues are independent: after reporting itself dead at block 10 the device still calls
  // back until block 40.
  dev["faults"] = {{"alive_zero_after_blocks", 10}, {"stop_after_blocks", 40}};
  auto sys = sim::makeAudio(machine(dev).dump());
  OSStatus st = -1;
  EXPECT_EQ(aliveValue(*sys, 7, st), 1u);
  EXPECT_EQ(st, noErr);
  Calls calls;
  const Started s = startUnit(*sys, 7, 2, 48000, &calls);
  ASSERT_EQ(s.step, "");
  ASSERT_TRUE(waitFor([&] { return calls.count == 40; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.count, 40) << "the device went on calling after its stop cue";
  // The read succeeds and returns 0, unlike the second machine, where the read itself fails.
  EXPECT_EQ(aliveValue(*sys, 7, st), 0u);
  EXPECT_EQ(st, noErr);
  sys->outputUnitStop(s.unit);

  json failing = kDevice;
  failing["clock"] = "free";
  failing["faults"] = {{"alive_read_fails_after_blocks", 5}};
  auto sys2 = sim::makeAudio(machine(failing).dump());
  Calls calls2;
  const Started s2 = startUnit(*sys2, 7, 2, 48000, &calls2);
  // No stop cue here, so the count runs on and only a lower bound can be awaited.
  ASSERT_TRUE(waitFor([&] { return calls2.count >= 5; }, std::chrono::seconds(10)));
  aliveValue(*sys2, 7, st);
  EXPECT_NE(st, noErr);
  sys2->outputUnitStop(s2.unit);
}

TEST(SimAudio, EmptyDescriptionIsAMachineWithoutDevices) {
  auto sys = sim::makeAudio("{}");
  // Starts non-zero so that the 0 below must have been written by the call.
  std::uint32_t size = 99;
  EXPECT_EQ(sys->getPropertyDataSize(
                kAudioObjectSystemObject,
                {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}, size),
            noErr);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace clockpipe::platform
