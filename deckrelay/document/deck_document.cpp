#include "document/deck_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace deckrelay {

namespace {

constexpr std::size_t command_size = 160;
constexpr std::size_t verb_size = 64;
constexpr int answer_size = 4096;
constexpr double failed = std::numeric_limits<double>::quiet_NaN();

// Appends `text` to the NUL-terminated text in `out` (capacity N), cutting it to N - 1
// characters like snprintf would; snprintf itself costs more than the rest of a document.
template <std::size_t N>
std::size_t put(char (&out)[N], std::size_t at, std::string_view text) {
  std::size_t n = std::min(text.size(), N - 1 - at);
  if (n > 0) std::memcpy(out + at, text.data(), n);
  out[at + n] = '\0';
  return at + n;
}

// Every caller leaves room for any int, so the digits are never cut.
template <std::size_t N>
std::size_t put(char (&out)[N], std::size_t at, int value) {
  auto result = std::to_chars(out + at, out + N - 1, value);
  if (result.ec != std::errc()) return at;
  *result.ptr = '\0';
  return static_cast<std::size_t>(result.ptr - out);
}

// "deck %d %s"
void print_command(char (&command)[command_size], int deck, std::string_view verb) {
  std::size_t at = put(command, 0, "deck ");
  at = put(command, at, deck);
  at = put(command, at, " ");
  put(command, at, verb);
}

// A cue verb: `name` followed by the cue index and `tail`, as "has_cue %d" and the like.
std::string_view print_verb(char (&verb)[verb_size], std::string_view name, int index,
                            std::string_view tail = {}) {
  std::size_t at = put(verb, 0, name);
  at = put(verb, at, index);
  return {verb, put(verb, at, tail)};
}

// The host's numeric answer, or not-a-number when the query fails.
VDJ_CALLS_HOST double number(vdj::IVdjCallbacks8* host, int deck, std::string_view verb,
                             bool* ok = nullptr) {
  char command[command_size];
  print_command(command, deck, verb);
  double answer = 0;
  bool good = host != nullptr && host->GetInfo(command, &answer) == 0;
  if (ok != nullptr) *ok = good;
  return good ? answer : failed;
}

// True only for a successful answer strictly above one half (NaN compares false).
bool flag(vdj::IVdjCallbacks8* host, int deck, std::string_view verb) {
  bool ok = false;
  double answer = number(host, deck, verb, &ok);
  return ok && answer > 0.5;
}

// The host's text answer in `answer`, empty on failure: at most 4095 bytes, up to the first
// zero byte. The buffer is zeroed first, so an answer the host did not terminate still ends.
VDJ_CALLS_HOST std::string_view text(vdj::IVdjCallbacks8* host, int deck, std::string_view verb,
                                     char (&answer)[answer_size]) {
  std::memset(answer, 0, sizeof answer);
  char command[command_size];
  print_command(command, deck, verb);
  if (host == nullptr || host->GetStringInfo(command, answer, answer_size) != 0) {
    return {};
  }
  // The host need not terminate an answer that fills the buffer.
  answer[answer_size - 1] = '\0';
  return {answer, std::strlen(answer)};
}

void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

}  // namespace

void append_esc(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes that pass unchanged
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(bytes.data() + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
  out.append(bytes.data() + run, bytes.size() - run);
  out += '"';
}

std::string esc(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  append_esc(out, bytes);
  return out;
}

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // to_chars gives the exact "%.6f" digits but never consults the locale, so a host running
  // under a decimal-comma locale still sends "."; the largest double needs 317 characters.
  char buf[400];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  auto length = static_cast<std::size_t>(result.ptr - buf);
  // The text was once printed into a 32-byte buffer; the application knows no longer one.
  // A cut right behind the integer digits (30 of them, or a sign and 29) would leave a bare
  // "." that no JSON reader takes, losing the whole document: the integer is the number then.
  if (length > 31) {
    length = 31;
    if (buf[length - 1] == '.') --length;
  }
  out.append(buf, length);
}

void append_integer(std::string& out, std::int64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

std::string deck_text(vdj::IVdjCallbacks8* host, int deck, const char* verb) {
  char answer[answer_size];
  return std::string(text(host, deck, verb, answer));
}

std::string deck_object(vdj::IVdjCallbacks8* host, int deck, std::string& path) {
  std::string out;
  out.reserve(1024);
  out += "{\"deck\":";
  append_integer(out, deck);
  if (!flag(host, deck, "loaded")) {
    out += ",\"loaded\":false}";
    return out;
  }
  // One answer buffer for the deck's text queries; each answer is used before the next.
  char answer[answer_size];
  path = text(host, deck, "get_filepath", answer);
  double base_bpm = number(host, deck, "get_bpm absolute");
  double bpm = number(host, deck, "get_bpm");
  double loop_in = number(host, deck, "get_loop_in_time");
  double loop_out = number(host, deck, "get_loop_out_time");
  bool in_loop = flag(host, deck, "loop");

  out += ",\"loaded\":true,\"file\":";
  append_esc(out, path);
  out += ",\"title\":";
  append_esc(out, text(host, deck, "get_title", answer));
  out += ",\"artist\":";
  append_esc(out, text(host, deck, "get_artist", answer));
  out += ",\"key\":";
  append_esc(out, text(host, deck, "get_key", answer));
  out += ",\"length\":";
  append_number(out, number(host, deck, "get_songlength"));
  out += ",\"elapsed\":";
  append_number(out, number(host, deck, "get_time elapsed absolute") / 1000);
  out += ",\"play\":";
  append_bool(out, flag(host, deck, "play"));
  out += ",\"baseBpm\":";
  append_number(out, base_bpm);
  out += ",\"tempo\":";
  append_number(out, bpm > 0 && base_bpm > 0 ? bpm / base_bpm : 1.0);
  out += ",\"grid\":";
  append_number(out, number(host, deck, "get_firstbeat"));
  out += ",\"volume\":";
  append_number(out, number(host, deck, "get_volume"));
  out += ",\"inLoop\":";
  append_bool(out, in_loop);
  out += ",\"cueStart\":";
  append_number(out, loop_in / 1000);
  out += ",\"cueLength\":";
  append_number(out, (loop_out - loop_in) / 1000);
  out += ",\"cues\":[";

  bool first = true;
  char verb[verb_size];
  for (int i = 1; i <= 8; ++i) {
    if (!flag(host, deck, print_verb(verb, "has_cue ", i))) continue;
    bool ok = false;
    double position = number(host, deck, print_verb(verb, "cue_pos ", i, " mseconly"), &ok);
    if (!ok || !std::isfinite(position)) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"n\":";
    append_integer(out, i);
    out += ",\"type\":0,\"start\":";
    append_number(out, position / 1000);
    out += ",\"length\":0,\"name\":";
    append_esc(out, text(host, deck, print_verb(verb, "cue_name ", i), answer));
    out += '}';
  }
  out += "]}";
  return out;
}

std::string build_document(vdj::IVdjCallbacks8* host, std::int64_t& seq,
                           std::array<std::string, 4>& paths) {
  std::array<std::string, 4> decks;
  std::size_t size = 0;
  for (int d = 1; d <= 4; ++d) {
    auto& path = paths[static_cast<std::size_t>(d - 1)];
    path.clear();
    decks[static_cast<std::size_t>(d - 1)] = deck_object(host, d, path);
    size += decks[static_cast<std::size_t>(d - 1)].size() + 1;
  }
  ++seq;
  std::string out;
  out.reserve(size + 64);
  out += "{\"app\":\"VirtualDJ\",\"seq\":";
  append_integer(out, seq);
  out += ",\"master\":null,\"decks\":[";
  for (std::size_t i = 0; i < decks.size(); ++i) {
    if (i > 0) out += ',';
    out += decks[i];
  }
  out += "]}";
  return out;
}

}  // namespace deckrelay
