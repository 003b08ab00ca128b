// The MIDI mode: hex byte lines from standard input to one named destination.
#pragma once

#include <string>
#include <string_view>

namespace clockpipe {

// Chooses the destination named `requested`, opens the client and port, writes the "ok "
// line and sends every line of standard input. Ends the process: status 0 at end of input,
// 1 after a fatal or "err " line.
[[noreturn]] void runMidi(const std::string& requested);

// The MIDI mode's report once it is ready: "err " + message on standard output, status 1.
[[noreturn]] void midiFail(std::string_view message);

}  // namespace clockpipe
