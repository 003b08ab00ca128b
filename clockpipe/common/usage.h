// What a user in a terminal asks of the program: --help and --version. The application never
// passes them, so they take effect only where no mode was chosen, in place of the fatal line
// that says --device is required.
#pragma once

#include <string>

namespace clockpipe {

// The usage text: modes, options, the input formats, the environment and the exit statuses;
// lines separated by line feeds, without one at the end (statusLine adds it).
std::string usageText();

// "clockpipe " + the version.
std::string versionText();

}  // namespace clockpipe
