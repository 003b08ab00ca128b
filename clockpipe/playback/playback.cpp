// Placeholder: replaced by the playback start-up and watchdog.
#include "playback/playback.h"

#include "playback/console.h"

namespace clockpipe {

void runPlayback() { fail("playback is not built yet"); }

}  // namespace clockpipe
