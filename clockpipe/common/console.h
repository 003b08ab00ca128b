// The command line and the console protocol that every mode shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clockpipe {

// The program's arguments without the program name, captured once by initConsole.
const std::vector<std::string>& args();

// Switches standard output to line buffering, ignores SIGPIPE (a reader that has gone is
// seen by statusLine) and captures the arguments. Called first.
void initConsole(int argc, char** argv);

// True when some argument equals `flag` exactly, wherever it stands.
bool present(std::string_view flag);

// The argument after the first one that equals `flag`, whatever it is; nothing when the flag
// is absent or last. Later occurrences are never looked at.
std::optional<std::string> take(std::string_view flag);

// The fatal report, through the program's one primitive (platform::fatal): "clockpipe: " +
// message on standard error in one write, exit status 1.
[[noreturn]] void fail(std::string_view message);

// One status line ("ok ...", "pos ...", "err ..." or a listing row) on standard output; the
// line feed is added here. False when the line could not be written because the reader has
// gone: the caller then ends the run with status 1 and writes nothing more.
[[nodiscard]] bool statusLine(std::string_view text);

// Ends the process with `status` after what was written has reached standard output.
// Nothing of the program's is torn down: other threads may still run and everything lives
// until the end; the backend leaves its system (platform::exitProcess).
[[noreturn]] void endProcess(int status);

}  // namespace clockpipe
