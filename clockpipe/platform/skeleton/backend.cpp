// The registration: the name CLOCKPIPE_BACKEND gives, the two halves' factories, and whether
// the system answers now. The build puts backend() in the registry (see this folder's
// CMakeLists.txt); no other file of the shared layer changes for a new backend.
#include "platform/skeleton/skeleton.h"

namespace clockpipe::platform::skeleton {

Backend backend() {
  // `answers` matters only for a backend the registry may choose by itself (the system's
  // own, listed in registry.h's kPlatformBackends): asked on the main thread, in bounded
  // time, whether the server is up (jack/backend.cpp, pipewire/backend.cpp). A backend that
  // is only ever named, like this one, or whose system is always there leaves it null.
  return Backend{"skeleton", &makeAudio, &makeMidi, nullptr};
}

}  // namespace clockpipe::platform::skeleton
