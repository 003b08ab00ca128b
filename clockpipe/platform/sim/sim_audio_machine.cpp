#include "platform/sim/sim_audio_machine.h"

#include <set>
#include <stdexcept>

namespace clockpipe::platform::sim {
namespace {

using nlohmann::json;

[[noreturn]] void bad(const std::string& what) {
  throw std::runtime_error(what);
}

std::uint32_t code(const json& v, const std::string& where) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.size() != 4) bad(where + ": a four-character code needs exactly four characters");
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= 0xFFFFFFFFll) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  bad(where + ": expected a four-character text or an unsigned number");
}

std::uint32_t u32(const json& obj, const char* key, std::uint32_t fallback) {
  if (!obj.contains(key)) return fallback;
  const json& v = obj.at(key);
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 0xFFFFFFFFll) {
    bad(std::string("\"") + key + "\" must be an unsigned 32-bit number");
  }
  return v.get<std::uint32_t>();
}

std::int64_t blocks(const json& obj, const char* key) {
  if (!obj.contains(key)) return -1;
  const json& v = obj.at(key);
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0) {
    bad(std::string("\"") + key + "\" must be a block count (0 or more)");
  }
  return v.get<std::int64_t>();
}

OSStatus status(const json& v, const std::string& where) {
  if (!v.is_number_integer()) bad(where + ": expected a status number");
  return v.get<OSStatus>();
}

FailingReads failing(const json& obj) {
  FailingReads f;
  if (!obj.contains("fail")) return f;
  const json& m = obj.at("fail");
  if (!m.is_object()) bad("\"fail\" must map selectors to \"size\", \"data\", \"null\" or \"all\"");
  for (const auto& [key, value] : m.items()) {
    const std::uint32_t sel = code(json(key), "fail");
    std::vector<std::string> kinds;
    if (value.is_string()) {
      kinds.push_back(value.get<std::string>());
    } else if (value.is_array()) {
      for (const json& k : value) kinds.push_back(k.get<std::string>());
    } else {
      bad("\"fail\" \"" + key + "\": expected a text or a list of texts");
    }
    for (const std::string& k : kinds) {
      if (k == "size" || k == "all") f.size[sel] = true;
      if (k == "data" || k == "all") f.data[sel] = true;
      if (k == "null") f.null[sel] = true;
      if (k != "size" && k != "data" && k != "all" && k != "null") {
        bad("\"fail\" \"" + key + "\": unknown kind \"" + k + "\"");
      }
    }
  }
  return f;
}

std::string hexBytes(const std::string& hex) {
  if (hex.size() % 2 != 0) bad("\"name_hex\" needs an even number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<SimStream> streams(const json& dev, const char* key) {
  std::vector<SimStream> list;
  if (!dev.contains(key)) return list;
  for (const json& s : dev.at(key)) {
    SimStream st;
    st.id = u32(s, "id", 0);
    st.channels = u32(s, "channels", 0);
    st.latency = u32(s, "latency", 0);
    st.fail = failing(s);
    list.push_back(st);
  }
  return list;
}

}  // namespace

SimMachine readMachine(const json& description) {
  SimMachine m;
  if (!description.contains("audio")) return m;
  const json& a = description.at("audio");
  if (!a.is_object()) bad("\"audio\" must be an object");

  if (a.contains("devices")) {
    for (const json& d : a.at("devices")) {
      SimDevice dev;
      dev.id = u32(d, "id", 0);
      if (d.contains("name_hex")) {
        dev.name = hexBytes(d.at("name_hex").get<std::string>());
      } else if (d.contains("name")) {
        dev.name = d.at("name").get<std::string>();
      }
      dev.outputs = streams(d, "output_streams");
      dev.inputs = streams(d, "input_streams");
      if (d.contains("rate")) dev.rate = d.at("rate").get<double>();
      if (d.contains("transport")) dev.transport = code(d.at("transport"), "transport");
      dev.latency = u32(d, "latency", 0);
      dev.safetyOffset = u32(d, "safety_offset", 0);
      dev.bufferFrames = u32(d, "buffer_frames", 512);
      dev.alive = u32(d, "alive", 1);
      if (d.contains("clock")) {
        const std::string clock = d.at("clock").get<std::string>();
        if (clock != "paced" && clock != "free") bad("\"clock\" must be \"paced\" or \"free\"");
        dev.freeRunning = clock == "free";
      }
      dev.fail = failing(d);
      if (d.contains("faults")) {
        const json& f = d.at("faults");
        dev.aliveZeroAfter = blocks(f, "alive_zero_after_blocks");
        dev.stopAfter = blocks(f, "stop_after_blocks");
        dev.aliveFailsAfter = blocks(f, "alive_read_fails_after_blocks");
      }
      m.devices.push_back(std::move(dev));
    }
  }

  // Objects without an id get the next free ones, after every id the description gives.
  std::set<AudioObjectID> used{kAudioObjectUnknown, kAudioObjectSystemObject};
  auto claim = [&](AudioObjectID id) {
    if (id == 0) return;
    if (!used.insert(id).second)
      bad("object id " + std::to_string(id) + " is used twice or reserved");
  };
  for (const SimDevice& d : m.devices) {
    claim(d.id);
    for (const SimStream& s : d.outputs) claim(s.id);
    for (const SimStream& s : d.inputs) claim(s.id);
  }
  AudioObjectID next = 2;
  auto fresh = [&](AudioObjectID& id) {
    if (id != 0) return;
    while (used.count(next) != 0) ++next;
    id = next;
    used.insert(id);
  };
  for (SimDevice& d : m.devices) {
    fresh(d.id);
    for (SimStream& s : d.outputs) fresh(s.id);
    for (SimStream& s : d.inputs) fresh(s.id);
  }

  if (a.contains("default_output")) m.defaultOutput = u32(a, "default_output", 0);
  m.systemFail = failing(a);
  if (a.contains("refuse")) {
    const json& r = a.at("refuse");
    if (r.contains("find")) m.refuse.find = r.at("find").get<bool>();
    auto step = [&](const char* key, std::optional<OSStatus>& slot) {
      if (r.contains(key)) slot = status(r.at(key), std::string("refuse ") + key);
    };
    step("instance", m.refuse.instance);
    step("current_device", m.refuse.currentDevice);
    step("stream_format", m.refuse.streamFormat);
    step("render_callback", m.refuse.renderCallback);
    step("initialize", m.refuse.initialize);
    step("start", m.refuse.start);
  }
  if (a.contains("capture")) m.capturePath = a.at("capture").get<std::string>();
  return m;
}

}  // namespace clockpipe::platform::sim
