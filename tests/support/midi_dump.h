// What jack_midi_dump printed, as the bytes of each event: the JACK and PipeWire tests both
// listen through it.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace marquell::test {

// Every event line's bytes ("90 3c 7f"), in order; other lines are skipped.
inline std::vector<std::string> midiDumpEvents(const std::vector<std::string>& lines) {
  std::vector<std::string> events;
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    // The bytes are two-digit hex tokens; a description may follow them.
    std::string bytes;
    std::size_t at = colon + 2;
    while (at + 2 <= line.size() && std::isxdigit(static_cast<unsigned char>(line[at])) &&
           std::isxdigit(static_cast<unsigned char>(line[at + 1])) &&
           (at + 2 == line.size() || line[at + 2] == ' ')) {
      if (!bytes.empty()) bytes += ' ';
      bytes += line.substr(at, 2);
      at += 3;
    }
    events.push_back(bytes);
  }
  return events;
}

}  // namespace marquell::test
