// A stand-in for the DJ host, so that the plug-in runs here as the built library it is.
//
// DeckHost opens the library with dlopen, finds DllGetClassObject by its plain name, asks it
// for the plug-in object, fills in hInstance (the dlopen handle) and cb (this host's callback
// table), and then drives OnLoad and Release like the host would. The deck queries the plug-in
// makes through GetInfo and GetStringInfo are answered from a deck script and recorded in
// order; both may be used from any thread.
//
// Deck script (JSON):
//   {
//     "answers": { "deck 1 loaded": 1, "deck 1 get_title": "Song", "deck 2 loaded": null },
//     "changes": [ { "at_ms": 500, "answers": { "deck 1 loaded": 0 } } ]
//   }
// An answer is a number (for GetInfo), a string (for GetStringInfo), or null / {"fail": N}
// for a query that fails with status -1 / N. A command the script does not name fails with
// status -1, as does a number asked as text or a text asked as a number. "changes" replace or
// add answers once the given milliseconds have passed since OnLoad.
//
// A text answer is copied into the plug-in's buffer up to its size; it is NUL-terminated only
// when it fits, as a careless host might do, so the plug-in's own bound is exercised.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sdk/vdj_plugin8.h"

namespace deckhost {

using Clock = std::chrono::steady_clock;

struct Query {
  enum class Kind { number, text };
  Kind kind;
  std::string command;
  Clock::time_point at;
};

// One scripted answer.
struct Answer {
  vdj::HRESULT status = 0;  // non-zero: the query fails with this status
  bool is_text = false;
  double number = 0;
  std::string text;

  static Answer of(double value) { return {0, false, value, {}}; }
  static Answer of(std::string value) { return {0, true, 0, std::move(value)}; }
  static Answer failure(vdj::HRESULT status = -1) { return {status, false, 0, {}}; }
};

// Parses the "answers" object of a script; throws std::runtime_error on a malformed entry.
std::map<std::string, Answer> parse_answers(const nlohmann::json& answers);

class DeckHost final : public vdj::IVdjCallbacks8 {
 public:
  // Opens the library; throws std::runtime_error when it cannot be opened or lacks the export.
  explicit DeckHost(const std::string& library_path);
  // Releases the plug-in if it is still alive, then closes the library.
  ~DeckHost();
  DeckHost(const DeckHost&) = delete;
  DeckHost& operator=(const DeckHost&) = delete;

  // Script. May be changed at any time, also while the plug-in runs.
  void set_script(const nlohmann::json& script);  // replaces answers and changes
  void load_script_file(const std::string& path);
  void set_answer(const std::string& command, Answer answer);
  void set_answers(const std::map<std::string, Answer>& answers);
  void remove_answer(const std::string& command);

  // The host's steps. create() calls DllGetClassObject with the given identifiers (the
  // plug-in's own by default) and, on success, fills hInstance and cb.
  vdj::HRESULT create(const vdj::GUID& clsid = vdj::CLSID_VdjPlugin8,
                      const vdj::GUID& iid = vdj::IID_IVdjPluginBasic8);
  vdj::IVdjPlugin8* plugin() const { return plugin_; }
  // The raw export, for calls with unusual arguments.
  using Entry = vdj::HRESULT (*)(const vdj::GUID&, const vdj::GUID&, void**);
  Entry entry() const { return entry_; }
  // OnLoad; the script's clock for "changes" starts here.
  vdj::HRESULT load();
  // Release; the plug-in object is gone afterwards. Returns how long the call took.
  std::chrono::nanoseconds release();

  // Called with every query's command on the plug-in's thread before it is answered, outside
  // the host's lock, so that it may block to hold the plug-in at a chosen point. Empty: none.
  using QueryHook = std::function<void(const std::string& command)>;
  void set_query_hook(QueryHook hook);

  // Recording (on by default; off keeps a long run's memory flat).
  void set_recording(bool on);
  std::vector<Query> queries() const;
  std::vector<std::string> commands() const;  // just the command texts, in order
  std::size_t query_count() const;
  void clear_queries();

  // The callbacks the plug-in calls.
  vdj::HRESULT GetInfo(const char* command, double* result) override;
  vdj::HRESULT GetStringInfo(const char* command, char* result, int size) override;

 private:
  struct Change {
    std::chrono::milliseconds at;
    std::map<std::string, Answer> answers;
  };
  std::optional<Answer> lookup(const char* command, Query::Kind kind);

  void* handle_ = nullptr;
  Entry entry_ = nullptr;
  vdj::IVdjPlugin8* plugin_ = nullptr;

  mutable std::mutex mutex_;
  std::map<std::string, Answer, std::less<>> answers_;
  std::vector<Change> changes_;  // by time, not yet applied
  std::optional<Clock::time_point> loaded_at_;
  bool recording_ = true;
  QueryHook hook_;
  std::size_t count_ = 0;
  std::vector<Query> queries_;
};

}  // namespace deckhost
