// One deck state document for four loaded decks with eight cues each, against a host that
// answers from memory (the answers of four_decks.json in hash maps), so that what is measured
// is the plug-in's own work: 156 queries, 48 text answers, the escapes and the numbers. The
// host is laid out as the real one (deckhost's host_abi.h): the plug-in reaches it through the
// host's five-slot callback table.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "document/deck_document.h"
#include "host_abi.h"

namespace {

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class MemoryHost final : public hostabi::CallbackHandler {
 public:
  explicit MemoryHost(const nlohmann::json& script) {
    for (const auto& [command, value] : script["answers"].items()) {
      if (value.is_number()) numbers_.emplace(command, value.get<double>());
      if (value.is_string()) texts_.emplace(command, value.get<std::string>());
    }
  }
  hostabi::HResult get_info(const char* command, double* result) override {
    auto it = numbers_.find(std::string_view(command));
    if (it == numbers_.end()) return -1;
    *result = it->second;
    return 0;
  }
  hostabi::HResult get_string_info(const char* command, void* result, int size) override {
    auto it = texts_.find(std::string_view(command));
    if (it == texts_.end() || static_cast<int>(it->second.size()) >= size) return -1;
    std::memcpy(result, it->second.c_str(), it->second.size() + 1);
    return 0;
  }
  void unexpected(int slot) override {
    std::fprintf(stderr, "bench: the plug-in called the host's %s\n", hostabi::callback_name(slot));
    std::abort();
  }
  // What the plug-in holds as its `cb`.
  vdj::IVdjCallbacks8* callbacks() { return reinterpret_cast<vdj::IVdjCallbacks8*>(&object_); }

 private:
  std::unordered_map<std::string, double, Hash, std::equal_to<>> numbers_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> texts_;
  hostabi::CallbackObject object_{hostabi::callback_table(), this};
};

nlohmann::json script() {
  std::ifstream in(FOUR_DECKS_SCRIPT);
  return nlohmann::json::parse(in);
}

void DeckDocument(benchmark::State& state) {
  MemoryHost host(script());
  std::int64_t seq = 0;
  std::array<std::string, 4> paths;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = deckrelay::build_document(host.callbacks(), seq, paths);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(DeckDocument)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The host's share alone: the same 156 queries without building anything.
void HostAnswersOnly(benchmark::State& state) {
  MemoryHost host(script());
  std::vector<std::pair<std::string, bool>> queries;  // command, is text
  for (int d = 1; d <= 4; ++d) {
    std::string p = "deck " + std::to_string(d) + " ";
    for (const char* v :
         {"loaded", "get_bpm absolute", "get_bpm", "get_loop_in_time", "get_loop_out_time", "loop",
          "get_songlength", "get_time elapsed absolute", "play", "get_firstbeat", "get_volume"}) {
      queries.emplace_back(p + v, false);
    }
    for (const char* v : {"get_filepath", "get_title", "get_artist", "get_key"}) {
      queries.emplace_back(p + v, true);
    }
    for (int i = 1; i <= 8; ++i) {
      queries.emplace_back(p + "has_cue " + std::to_string(i), false);
      queries.emplace_back(p + "cue_pos " + std::to_string(i) + " mseconly", false);
      queries.emplace_back(p + "cue_name " + std::to_string(i), true);
    }
  }
  char answer[4096];
  for (auto _ : state) {
    for (const auto& [command, text] : queries) {
      double v = 0;
      if (text) {
        host.get_string_info(command.c_str(), answer, sizeof answer);
      } else {
        host.get_info(command.c_str(), &v);
      }
      benchmark::DoNotOptimize(v);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(HostAnswersOnly)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
