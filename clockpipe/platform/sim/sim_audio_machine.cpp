/*
 * Turns the "audio" member of a JSON machine description into a SimMachine. readMachine drives it:
 * it has readDevice build each device, which in turn uses streams and failing for the nested
 * parts, and it then gives ids to the objects that came without one. Every reader carries the path
 * of its value along in `at`, so that a refusal through machineFailed can say where the value
 * stands. A member left out keeps the default of its struct. The ids come after all devices are
 * read, because a free id is known only once every given one is.
 */
#include "platform/sim/sim_audio_machine.h"

#include <set>

#include "platform/sim/description.h"

namespace clockpipe::platform::sim {
namespace {

using nlohmann::json;

// The widest a device can be: the stream format gives each frame 4 bytes per channel in a
// 32-bit byte count (mBytesPerFrame).
constexpr std::uint64_t kMaxChannels = 0xFFFFFFFFull / 4;
constexpr std::uint64_t kMaxBytes = 0xFFFFFFFFull;  // any size the platform passes

std::string index(const std::string& at, std::size_t i) {
  return at + "[" + std::to_string(i) + "]";
}

// Fills one map per kind, keyed by selector. FailingReads tests only whether a key is present, so
// a selector is entered just when it should fail or give null. An empty array of kinds is accepted
// and enters nothing.
FailingReads failing(const json& value, const std::string& at) {
  FailingReads f;
  if (!value.is_object()) {
    machineFailed(at + " must map selectors to \"size\", \"data\", \"null\" or \"all\"");
  }
  for (const auto& [key, kinds] : value.items()) {
    const std::string here = at + "." + key;
    // The key is wrapped in a json value to go through the same reader as "transport". Two keys
    // that read as the same selector add up in the maps.
    const std::uint32_t sel = read::code(json(key), here);
    std::vector<std::string> names;
    if (kinds.is_array()) {
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        names.push_back(read::text(kinds[i], index(here, i)));
      }
    } else {
      names.push_back(read::text(kinds, here));
    }
    for (const std::string& k : names) {
      // "all" stands for the size and data failures alone; a null reference has to be asked for by
      // name, since it belongs to a read that succeeds. Marks are only ever added, so the order of
      // the kinds and repeats don't matter.
      if (k == "size" || k == "all") f.size[sel] = true;
      if (k == "data" || k == "all") f.data[sel] = true;
      if (k == "null") f.null[sel] = true;
      if (k != "size" && k != "data" && k != "all" && k != "null") {
        machineFailed(here + ": unknown kind \"" + k +
                      "\" (known: \"size\", \"data\", \"null\", \"all\")");
      }
    }
  }
  return f;
}

// Two digits make one byte, high half first: "4d" gives 4 * 16 + 13 = 77, the letter M. This way a
// name can hold bytes that aren't valid UTF-8. Empty input gives an empty string.
std::string hexBytes(const std::string& hex, const std::string& at) {
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    machineFailed(at + " must be hex digits");
  };
  // Checked before the loop, which takes digits in pairs: with an odd length the last hex[i + 1]
  // would be the terminating NUL, and the message would blame the digits instead.
  if (hex.size() % 2 != 0) machineFailed(at + " needs an even number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

// The range starts at 0, so the -1 that means never in SimDevice comes only from leaving the
// member out.
std::int64_t blocks(const json& value, const std::string& at) {
  return read::integer(value, at, 0, INT64_MAX);
}

// A list whose answer is `entryBytes` per entry after `headBytes`: the size query answers in
// 32 bits, so a longer list cannot be told.
void fitsAnswer(std::size_t entries, std::uint64_t headBytes, std::uint64_t entryBytes,
                const std::string& at) {
  if (headBytes + entries * entryBytes > kMaxBytes) {
    machineFailed(at + " has " + std::to_string(entries) +
                  " entries, more than a 32-bit property size can hold");
  }
}

std::vector<SimStream> streams(const json& value, const std::string& at) {
  std::vector<SimStream> out;
  const json& items = read::list(value, at);
  // Measured as an AudioBufferList with one buffer per stream: on a 64-bit platform 8 bytes of
  // head and 16 per stream, so two streams take 40.
  fitsAnswer(items.size(), offsetof(AudioBufferList, mBuffers), sizeof(AudioBuffer), at);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string here = index(at, i);
    const json& s = read::object(items[i], here, {"id", "channels", "latency", "fail"});
    SimStream st;
    // An id left at 0, whether absent or written as 0, is filled in later by readMachine.
    if (const json* v = read::member(s, "id")) st.id = read::u32(*v, here + ".id");
    if (const json* v = read::member(s, "channels")) {
      st.channels = read::u32(*v, here + ".channels");
    }
    if (const json* v = read::member(s, "latency")) st.latency = read::u32(*v, here + ".latency");
    if (const json* v = read::member(s, "fail")) st.fail = failing(*v, here + ".fail");
    out.push_back(st);
  }
  return out;
}

SimDevice readDevice(const json& value, const std::string& at) {
  const json& d = read::object(
      value, at,
      {"id", "name", "name_hex", "output_streams", "input_streams", "rate", "transport", "latency",
       "safety_offset", "buffer_frames", "alive", "clock", "fail", "faults"});
  SimDevice dev;
  if (const json* v = read::member(d, "id")) dev.id = read::u32(*v, at + ".id");
  if (const json* v = read::member(d, "name")) dev.name = read::text(*v, at + ".name");
  // Read after "name", so the hex form wins when a description gives both.
  if (const json* v = read::member(d, "name_hex")) {
    dev.name = hexBytes(read::text(*v, at + ".name_hex"), at + ".name_hex");
  }
  if (const json* v = read::member(d, "output_streams")) {
    dev.outputs = streams(*v, at + ".output_streams");
  }
  if (const json* v = read::member(d, "input_streams")) {
    dev.inputs = streams(*v, at + ".input_streams");
  }
  if (const json* v = read::member(d, "rate")) dev.rate = read::number(*v, at + ".rate");
  if (const json* v = read::member(d, "transport")) {
    dev.transport = read::code(*v, at + ".transport");
  }
  if (const json* v = read::member(d, "latency")) dev.latency = read::u32(*v, at + ".latency");
  if (const json* v = read::member(d, "safety_offset")) {
    dev.safetyOffset = read::u32(*v, at + ".safety_offset");
  }
  if (const json* v = read::member(d, "buffer_frames")) {
    dev.bufferFrames = read::u32(*v, at + ".buffer_frames");
  }
  // Kept as a number, not a flag, so values other than 0 and 1 can be given too.
  if (const json* v = read::member(d, "alive")) dev.alive = read::u32(*v, at + ".alive");
  if (const json* v = read::member(d, "clock")) {
    const std::string clock = read::text(*v, at + ".clock");
    if (clock != "paced" && clock != "free") {
      machineFailed(at + ".clock must be \"paced\" or \"free\"");
    }
    dev.freeRunning = clock == "free";
  }
  if (const json* v = read::member(d, "fail")) dev.fail = failing(*v, at + ".fail");
  if (const json* v = read::member(d, "faults")) {
    const std::string here = at + ".faults";
    const json& f = read::object(
        *v, here,
        {"alive_zero_after_blocks", "stop_after_blocks", "alive_read_fails_after_blocks"});
    if (const json* n = read::member(f, "alive_zero_after_blocks")) {
      dev.aliveZeroAfter = blocks(*n, here + ".alive_zero_after_blocks");
    }
    if (const json* n = read::member(f, "stop_after_blocks")) {
      dev.stopAfter = blocks(*n, here + ".stop_after_blocks");
    }
    if (const json* n = read::member(f, "alive_read_fails_after_blocks")) {
      dev.aliveFailsAfter = blocks(*n, here + ".alive_read_fails_after_blocks");
    }
  }

  // What the platform cannot express is refused here, before anything is sized from it: the
  // channels of all output streams become one frame of 32-bit fields, and a block of
  // buffer_frames such frames one buffer with a 32-bit byte size.
  std::uint64_t channels = 0;
  // Summed in 64 bits: two streams of 2147483648 channels would wrap to 0 in 32 bits and pass the
  // check below.
  for (const SimStream& s : dev.outputs) channels += s.channels;
  if (channels > kMaxChannels) {
    machineFailed(at + ".output_streams: " + std::to_string(channels) +
                  " output channels in all, more than the " + std::to_string(kMaxChannels) +
                  " whose frame size fits 32 bits");
  }
  // A buffer of 0 frames is measured as one frame, which fits once the channel check has passed;
  // the device itself keeps its 0.
  const std::uint64_t frames = dev.bufferFrames > 0 ? dev.bufferFrames : 1;
  // Dividing the limit avoids a product that could overflow, and the test for channels keeps the
  // divisor from being 0. Two channels make 8 bytes a frame, so up to 4294967295 / 8 = 536870911
  // frames pass.
  if (channels > 0 && frames > kMaxBytes / (4 * channels)) {
    machineFailed(at + ".buffer_frames: a block of " + std::to_string(frames) + " frames of " +
                  std::to_string(channels) + " channels is more than a 32-bit byte size holds");
  }
  return dev;
}

UnitRefusals refusals(const json& value, const std::string& at) {
  const json& r = read::object(value, at,
                               {"find", "instance", "current_device", "stream_format",
                                "render_callback", "initialize", "start"});
  UnitRefusals out;
  if (const json* v = read::member(r, "find")) out.find = read::flag(*v, at + ".find");
  // Sets the slot only when the key is present. A status of 0 that is written out therefore
  // differs from a missing one, which UnitRefusals needs for "instance".
  auto step = [&](const char* key, std::optional<OSStatus>& slot) {
    if (const json* v = read::member(r, key)) slot = read::status(*v, at + "." + key);
  };
  step("instance", out.instance);
  step("current_device", out.currentDevice);
  step("stream_format", out.streamFormat);
  step("render_callback", out.renderCallback);
  step("initialize", out.initialize);
  step("start", out.start);
  return out;
}

}  // namespace

SimMachine readMachine(const json& description) {
  SimMachine m;
  const json* audio = read::member(description, "audio");
  // Without an "audio" member the machine has no devices, no default output and no refusals.
  if (audio == nullptr) return m;
  const json& a =
      read::object(*audio, "audio", {"devices", "default_output", "fail", "refuse", "capture"});

  if (const json* v = read::member(a, "devices")) {
    const json& list = read::list(*v, "audio.devices");
    fitsAnswer(list.size(), 0, sizeof(AudioObjectID), "audio.devices");
    for (std::size_t i = 0; i < list.size(); ++i) {
      m.devices.push_back(readDevice(list[i], index("audio.devices", i)));
    }
  }

  // Objects without an id get the next free ones, after every id the description gives.
  std::set<AudioObjectID> used{kAudioObjectUnknown, kAudioObjectSystemObject};
  // Devices and streams share one id space, so a stream can't repeat a device's id either. 0
  // counts as not given and is skipped; the system object's id is in the set from the start and is
  // refused.
  auto claim = [&](AudioObjectID id) {
    if (id == 0) return;
    if (!used.insert(id).second) {
      machineFailed("audio: object id " + std::to_string(id) + " is used twice or reserved");
    }
  };
  // This pass has to finish before any id is handed out; otherwise an early object could be given
  // an id that a later one states.
  for (const SimDevice& d : m.devices) {
    claim(d.id);
    for (const SimStream& s : d.outputs) claim(s.id);
    for (const SimStream& s : d.inputs) claim(s.id);
  }
  AudioObjectID next = 2;
  // `next` only moves up, so ids rise in the order of the description. If the first device has id
  // 2 and one output without an id, and the second device has none, the output gets 3 and the
  // second device 4.
  auto fresh = [&](AudioObjectID& id) {
    if (id != 0) return;
    while (used.count(next) != 0) ++next;
    id = next;
    used.insert(id);
  };
  // References are needed in these loops, as fresh writes the id into the object itself.
  for (SimDevice& d : m.devices) {
    fresh(d.id);
    for (SimStream& s : d.outputs) fresh(s.id);
    for (SimStream& s : d.inputs) fresh(s.id);
  }

  // Stored as given, without looking for a device of that id. Leaving it out stays distinct from
  // an explicit 0.
  if (const json* v = read::member(a, "default_output")) {
    m.defaultOutput = read::u32(*v, "audio.default_output");
  }
  if (const json* v = read::member(a, "fail")) m.systemFail = failing(*v, "audio.fail");
  if (const json* v = read::member(a, "refuse")) m.refuse = refusals(*v, "audio.refuse");
  if (const json* v = read::member(a, "capture")) m.capturePath = read::text(*v, "audio.capture");
  return m;
}

}  // namespace clockpipe::platform::sim
