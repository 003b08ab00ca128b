/*
 * Builds the help and version texts as strings and writes nothing itself; the caller prints them.
 * The usage text is fixed wording with two gaps filled from the platform registry at run time: the
 * backends in this build, and the choice made when CLOCKPIPE_BACKEND is unset. joined turns both
 * lists into text. Since the rest is fixed, a change to an option, a default or an output line
 * elsewhere has to be repeated here.
 */
#include "common/usage.h"

#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace clockpipe {
namespace {

// Puts the separator before a name only once out holds something, so neither end gets one: a, b
// and c with a comma and a space give a, b, c. An empty list gives an empty text.
std::string joined(auto names, std::string_view separator) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

}  // namespace

// own follows the order of kPlatformBackends, not that of built, because the text speaks of the
// first of them. sim is kept out of own even when it is among the built backends; when nothing
// else remains, the text names the simulated machine. The 1000 ms given for --ring-ms repeats
// kDefault in readRingMs, so the two must change together.
std::string usageText() {
  std::vector<std::string_view> built;
  for (const platform::Backend& b : platform::builtBackends()) built.push_back(b.name);
  std::vector<std::string_view> own;
  for (const std::string_view name : platform::kPlatformBackends) {
    for (const std::string_view b : built) {
      if (b == name && name != "sim") own.push_back(name);
    }
  }
  const std::string defaultChoice =
      own.empty() ? "the simulated machine"
                  : "the first of " + joined(own, ", ") + " whose server answers";
  return "clockpipe " CLOCKPIPE_VERSION
         ": plays timecode from standard input out of chosen channels of an\n"
         "audio output device, sends MIDI bytes to a MIDI destination, and lists both.\n"
         "\n"
         "Usage:\n"
         "  clockpipe --device NAME --channels LIST [--ring-ms MS]\n"
         "  clockpipe --midi NAME\n"
         "  clockpipe --list | --list-kind | --list-out | --midi-list\n"
         "  clockpipe --help | --version\n"
         "\n"
         "Playing (--device):\n"
         "  NAME   an output device as --list names it, matched without regard to case: exactly,\n"
         "         else as a part of the name; a device's UID (PipeWire's node name, as pw-link\n"
         "         and wpctl show it) is matched the same way after its name\n"
         "  LIST   output channels counted from 1, separated by commas (3, or 5,2): the first\n"
         "         column of the input plays on the first channel listed, and so on\n"
         "  MS     how much input is held ahead of the device, in milliseconds (default 1000)\n"
         "  Input: little-endian signed 16-bit samples, interleaved, one column per --channels\n"
         "  entry, at the device's rate (the \"ok\" line gives it), with no header.\n"
         "  Output: \"ok RATE CHANNELS LATENCY NAME\" once playing, then \"pos PLAYED UNDERRUNS\"\n"
         "  about every 5 ms; \"err NAME went away\" or \"err NAME stopped asking for audio\" "
         "when\n"
         "  the device fails.\n"
         "\n"
         "Sending MIDI (--midi):\n"
         "  NAME   a destination as --midi-list names it, matched as a device is\n"
         "  Input: one message per line, as hexadecimal bytes separated by spaces (90 3c 7f);\n"
         "  each line is sent as it comes.\n"
         "  Output: \"ok NAME\" once the destination is open; \"err ...\" when a send fails.\n"
         "\n"
         "Listings, one line per device or destination, fields separated by tabs:\n"
         "  --list        channels, rate, name\n"
         "  --list-kind   channels, rate, kind, name\n"
         "  --list-out    default (1 or 0), channels, rate, kind, latency in frames, name\n"
         "  --midi-list   name\n"
         "\n"
         "Environment:\n"
         "  CLOCKPIPE_BACKEND   the audio and MIDI system, one of: " +
         joined(built, ", ") +
         "\n"
         "                      (unset: " +
         defaultChoice +
         ")\n"
         "  CLOCKPIPE_SIM       a simulated machine's description (JSON), taken before the\n"
         "                      system's own when CLOCKPIPE_BACKEND is unset\n"
         "  PIPEWIRE_LATENCY    the period asked of PipeWire, as frames/rate (default 1024/rate)\n"
         "  JACK_DEFAULT_SERVER the JACK server to join\n"
         "\n"
         "Exit status: 0 when a listing is done, or when the input has ended and all of it was\n"
         "played or sent; 1 after an error (a \"clockpipe: \" line on standard error before\n"
         "playing or sending starts, an \"err \" line on standard output after).";
}

// CLOCKPIPE_VERSION has to be a string literal, since it is joined to its neighbour at compile
// time, here and in usageText.
std::string versionText() {
  return "clockpipe " CLOCKPIPE_VERSION;
}

}  // namespace clockpipe
