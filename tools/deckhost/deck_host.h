// A stand-in for the DJ host, so that the plug-in runs here as the built library it is.
//
// DeckHost opens the library (dlopen; LoadLibrary on Windows), finds DllGetClassObject by its
// plain name, asks it for the plug-in object with identifier records laid out as the host lays
// them out, fills in hInstance (the library's handle) and cb (this host's callback object), and
// then drives OnLoad and Release like the host would, calling each function through its slot of the
// plug-in's table (host_abi.h). The deck queries the plug-in makes through GetInfo and
// GetStringInfo are answered from a deck script and recorded in order; both may be used from any
// thread. A call on any of the host's other three callbacks is recorded as unexpected and fails.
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

#include "host_abi.h"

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
  hostabi::HResult status = 0;  // non-zero: the query fails with this status
  bool is_text = false;
  double number = 0;
  std::string text;

  static Answer of(double value) { return {0, false, value, {}}; }
  static Answer of(std::string value) { return {0, true, 0, std::move(value)}; }
  static Answer failure(hostabi::HResult status = -1) { return {status, false, 0, {}}; }
};

// Parses the "answers" object of a script; throws std::runtime_error on a malformed entry.
std::map<std::string, Answer> parse_answers(const nlohmann::json& answers);

class DeckHost final : public hostabi::CallbackHandler {
 public:
  // Opens the library (a UTF-8 path); throws std::runtime_error when it cannot be opened or
  // lacks the export.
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
  // plug-in class and the basic interface by default) and, on success, fills hInstance and cb.
  hostabi::HResult create(const hostabi::Identifier& clsid = hostabi::plugin_class(),
                          const hostabi::Identifier& iid = hostabi::basic_interface());
  // The plug-in object, opaque to the host but for its table and the two members it fills.
  void* plugin() const { return plugin_; }
  // The raw export, for calls with unusual arguments.
  hostabi::EntryFunction entry() const { return entry_; }
  // OnLoad; the script's clock for "changes" starts here.
  hostabi::HResult load();
  // Release; the plug-in object is gone afterwards. Returns how long the call took.
  std::chrono::nanoseconds release();
  // The plug-in's other calls, each through its slot.
  hostabi::HResult get_plugin_info(hostabi::PluginInfo* info);
  hostabi::HResult on_parameter(int id);
  hostabi::HResult get_parameter_string(int id, char* text, int size);
  hostabi::HResult get_user_interface(hostabi::PluginInterface* ui);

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
  // The names of the callbacks the plug-in had no business calling (SendCommand,
  // DeclareParameter, GetSongBuffer), one per call, in order; empty for a plug-in that keeps to
  // its queries.
  std::vector<std::string> unexpected_calls() const;

  // The callbacks the plug-in calls, reached through the callback object's table.
  hostabi::HResult get_info(const char* command, double* result) override;
  hostabi::HResult get_string_info(const char* command, void* result, int size) override;
  void unexpected(int slot) override;

 private:
  // The plug-in object; throws std::logic_error when there is none.
  void* live_plugin() const;
  struct Change {
    std::chrono::milliseconds at;
    std::map<std::string, Answer> answers;
  };
  std::optional<Answer> lookup(const char* command, Query::Kind kind);

  void* handle_ = nullptr;
  hostabi::EntryFunction entry_ = nullptr;
  void* plugin_ = nullptr;
  hostabi::CallbackObject callbacks_{hostabi::callback_table(), this};

  mutable std::mutex mutex_;
  std::map<std::string, Answer, std::less<>> answers_;
  std::vector<Change> changes_;  // by time, not yet applied
  std::optional<Clock::time_point> loaded_at_;
  bool recording_ = true;
  QueryHook hook_;
  std::size_t count_ = 0;
  std::vector<Query> queries_;
  std::vector<std::string> unexpected_;
};

}  // namespace deckhost
