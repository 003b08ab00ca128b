/*
 * Loads a plug-in library, drives the object it makes, and answers that object's queries from a
 * script. The steps run in order: the constructor finds the export, create makes the object and
 * gives it the callbacks, load starts the script's clock, and release ends the object's life.
 * Calls on the plug-in outside the span from create to release throw. Both query callbacks go
 * through lookup, which applies due script changes before it answers. One mutex guards the script,
 * the hook and the records, but not the plug-in pointer.
 */
#include "deck_host.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace deckhost {

namespace {

// The library's loader, as the host's system has it: dlopen on macOS and Linux; LoadLibrary on
// Windows, with the path (UTF-8 here) in its UTF-16 form, so that any folder name works.
#if defined(_WIN32)

std::wstring utf16_of(const std::string& utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so an empty path is handled first.
  if (utf8.empty()) return {};
  const int bytes = static_cast<int>(utf8.size());
  // With no output buffer the call only reports the units needed. It returns 0 on failure, which
  // leaves the result empty.
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), bytes, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(units, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), bytes, out.data(), units);
  return out;
}

void* open_library(const std::string& path, std::string& why) {
  HMODULE module = ::LoadLibraryW(utf16_of(path).c_str());
  if (module == nullptr) why = "LoadLibrary failed with error " + std::to_string(::GetLastError());
  return reinterpret_cast<void*>(module);
}

void* find_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) {
  ::FreeLibrary(static_cast<HMODULE>(library));
}

#else

void* open_library(const std::string& path, std::string& why) {
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a later call;
  // RTLD_LOCAL keeps the plug-in's symbols out of the lookup for libraries loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, from which a std::string must not be built.
    const char* error = dlerror();
    why = error != nullptr ? error : "?";
  }
  return handle;
}

void* find_symbol(void* library, const char* name) {
  return dlsym(library, name);
}

void close_library(void* library) {
  dlclose(library);
}

#endif

}  // namespace

// JSON true and false do not count as numbers, so they are refused like arrays and like objects
// without "fail". For example, {"fail": 5} becomes an answer with status 5.
std::map<std::string, Answer> parse_answers(const nlohmann::json& answers) {
  if (!answers.is_object()) throw std::runtime_error("deck script: \"answers\" is not an object");
  std::map<std::string, Answer> out;
  for (const auto& [command, value] : answers.items()) {
    if (value.is_null()) {
      out[command] = Answer::failure();
    } else if (value.is_number()) {
      out[command] = Answer::of(value.get<double>());
    } else if (value.is_string()) {
      out[command] = Answer::of(value.get<std::string>());
    } else if (value.is_object() && value.contains("fail")) {
      out[command] = Answer::failure(value["fail"].get<hostabi::HResult>());
    } else {
      throw std::runtime_error("deck script: unusable answer for \"" + command + "\"");
    }
  }
  return out;
}

DeckHost::DeckHost(const std::string& library_path) {
  std::string why;
  handle_ = open_library(library_path, why);
  if (handle_ == nullptr) throw std::runtime_error("cannot open " + library_path + ": " + why);
  entry_ = reinterpret_cast<hostabi::EntryFunction>(find_symbol(handle_, "DllGetClassObject"));
  if (entry_ == nullptr) {
    // The destructor does not run when a constructor throws, so the library has to be closed here.
    close_library(handle_);
    throw std::runtime_error(library_path + " has no DllGetClassObject");
  }
}

// The object's code lives in the library, so the release must come before the close.
DeckHost::~DeckHost() {
  if (plugin_ != nullptr) release();
  close_library(handle_);
}

void DeckHost::set_script(const nlohmann::json& script) {
  // Everything is parsed before the lock is taken, so a malformed script throws and leaves the old
  // one in force.
  std::map<std::string, Answer> answers;
  if (script.contains("answers")) answers = parse_answers(script["answers"]);
  std::vector<Change> changes;
  if (script.contains("changes")) {
    for (const auto& c : script["changes"]) {
      changes.push_back({std::chrono::milliseconds(c.at("at_ms").get<std::int64_t>()),
                         parse_answers(c.at("answers"))});
    }
  }
  // lookup takes due changes from the front, which needs them in time order. The stable sort keeps
  // changes with equal times in script order, so the later one wins.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  std::lock_guard lock(mutex_);
  answers_.clear();
  // answers_ has another comparator and so is another map type; the entries are copied in, not
  // assigned as a map. The load time is kept, so a change at 500 ms set two seconds after load is
  // due at the next query.
  answers_.insert(answers.begin(), answers.end());
  changes_ = std::move(changes);
}

void DeckHost::load_script_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read deck script " + path);
  set_script(nlohmann::json::parse(in));
}

void DeckHost::set_answer(const std::string& command, Answer answer) {
  std::lock_guard lock(mutex_);
  // A pending change that names the same command still replaces this answer when it falls due.
  answers_[command] = std::move(answer);
}

void DeckHost::set_answers(const std::map<std::string, Answer>& answers) {
  std::lock_guard lock(mutex_);
  for (const auto& [command, answer] : answers) answers_[command] = answer;
}

void DeckHost::remove_answer(const std::string& command) {
  std::lock_guard lock(mutex_);
  answers_.erase(command);
}

hostabi::HResult DeckHost::create(const hostabi::Identifier& clsid,
                                  const hostabi::Identifier& iid) {
  if (plugin_ != nullptr) throw std::logic_error("deckhost: the plug-in already exists");
  void* object = nullptr;
  hostabi::HResult result = entry_(clsid.guid(), iid.guid(), &object);
  // Both a success status and an object are needed; otherwise the host stays without a plug-in and
  // create may be called again.
  if (result == hostabi::ok && object != nullptr) {
    plugin_ = object;
    hostabi::set_member(plugin_, hostabi::instance_offset, handle_);
    // The plug-in keeps a pointer into this DeckHost, so the host must stay at its address while
    // the object lives. This must be set before load, as queries arrive through it.
    hostabi::set_member(plugin_, hostabi::callbacks_offset, &callbacks_);
  }
  return result;
}

void* DeckHost::live_plugin() const {
  if (plugin_ == nullptr) throw std::logic_error("deckhost: no plug-in");
  return plugin_;
}

hostabi::HResult DeckHost::load() {
  void* object = live_plugin();
  {
    // The lock ends before OnLoad is called, since a query made inside OnLoad takes the same mutex
    // and would deadlock. The time is set first, so such a query already sees changes at 0 ms.
    std::lock_guard lock(mutex_);
    loaded_at_ = Clock::now();
  }
  return hostabi::call_slot<hostabi::HResult>(object, hostabi::plugin_slot::on_load);
}

std::chrono::nanoseconds DeckHost::release() {
  void* object = live_plugin();
  auto start = Clock::now();
  // Called without the lock, so queries from the plug-in's threads can still be answered while it
  // shuts down. The returned count is ignored, and the object is treated as gone.
  hostabi::call_slot<std::uint32_t>(object, hostabi::plugin_slot::release);
  auto took = Clock::now() - start;
  plugin_ = nullptr;
  return took;
}

hostabi::HResult DeckHost::get_plugin_info(hostabi::PluginInfo* info) {
  return hostabi::call_slot<hostabi::HResult>(live_plugin(),
                                              hostabi::plugin_slot::on_get_plugin_info, info);
}

hostabi::HResult DeckHost::on_parameter(int id) {
  return hostabi::call_slot<hostabi::HResult>(live_plugin(), hostabi::plugin_slot::on_parameter,
                                              id);
}

hostabi::HResult DeckHost::get_parameter_string(int id, char* text, int size) {
  return hostabi::call_slot<hostabi::HResult>(
      live_plugin(), hostabi::plugin_slot::on_get_parameter_string, id, text, size);
}

hostabi::HResult DeckHost::get_user_interface(hostabi::PluginInterface* ui) {
  return hostabi::call_slot<hostabi::HResult>(live_plugin(),
                                              hostabi::plugin_slot::on_get_user_interface, ui);
}

void DeckHost::set_recording(bool on) {
  std::lock_guard lock(mutex_);
  // Turning recording off keeps the queries already stored, and query_count goes on counting.
  recording_ = on;
}

std::vector<Query> DeckHost::queries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while the plug-in goes on asking.
  return queries_;
}

std::vector<std::string> DeckHost::commands() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(queries_.size());
  for (const auto& q : queries_) out.push_back(q.command);
  return out;
}

std::size_t DeckHost::query_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void DeckHost::clear_queries() {
  // The list of unexpected calls is left as it is.
  std::lock_guard lock(mutex_);
  queries_.clear();
  count_ = 0;
}

std::vector<std::string> DeckHost::unexpected_calls() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

void DeckHost::unexpected(int slot) {
  std::lock_guard lock(mutex_);
  unexpected_.emplace_back(hostabi::callback_name(slot));
}

void DeckHost::set_query_hook(QueryHook hook) {
  std::lock_guard lock(mutex_);
  // A query that has already copied the old hook may still run it after this returns.
  hook_ = std::move(hook);
}

std::optional<Answer> DeckHost::lookup(const char* command, Query::Kind kind) {
  QueryHook hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied so that it runs unlocked; it may block or call this host's own methods
    // without a deadlock.
    hook = hook_;
  }
  if (hook) hook(command);
  std::lock_guard lock(mutex_);
  // Read after the hook, so changes that fell due while it blocked apply to this query.
  auto now = Clock::now();
  ++count_;
  if (recording_) queries_.push_back({kind, command, now});
  if (loaded_at_ && !changes_.empty()) {
    auto elapsed = now - *loaded_at_;
    // Finds the first change still in the future. With changes at 100, 300 and 500 ms and 300 ms
    // elapsed, the first two are applied, oldest first, so the later one wins.
    auto due = std::find_if(changes_.begin(), changes_.end(),
                            [&](const Change& c) { return c.at > elapsed; });
    for (auto it = changes_.begin(); it != due; ++it) {
      for (auto& [cmd, answer] : it->answers) answers_[cmd] = std::move(answer);
    }
    // Applied changes are dropped: their answers have been moved out, and a later set_answer must
    // not be overwritten by them again.
    changes_.erase(changes_.begin(), due);
  }
  auto it = answers_.find(std::string_view(command));
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

// On any failure the caller's result is left untouched. A scripted status takes precedence over
// the check for the answer's type.
hostabi::HResult DeckHost::get_info(const char* command, double* result) {
  auto answer = lookup(command, Query::Kind::number);
  if (!answer) return -1;
  if (answer->status != 0) return answer->status;
  if (answer->is_text) return -1;
  *result = answer->number;
  return 0;
}

hostabi::HResult DeckHost::get_string_info(const char* command, void* result, int size) {
  auto answer = lookup(command, Query::Kind::text);
  if (!answer) return -1;
  if (answer->status != 0) return answer->status;
  if (!answer->is_text || size <= 0) return -1;
  auto room = static_cast<std::size_t>(size);
  // "Song" with a size of 8 copies 4 bytes and adds a NUL; with a size of 4 it fills the buffer,
  // leaves no terminator and still returns 0.
  auto n = std::min(answer->text.size(), room);
  std::memcpy(result, answer->text.data(), n);
  if (n < room) static_cast<char*>(result)[n] = '\0';
  return 0;
}

}  // namespace deckhost
