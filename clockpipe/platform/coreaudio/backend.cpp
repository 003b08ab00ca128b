// The registration of the "coreaudio" backend: the frameworks are always there on a Mac, so
// there is nothing to ask before choosing them.
#include "platform/coreaudio/coreaudio.h"

namespace clockpipe::platform::coreaudio {

Backend backend() {
  return {"coreaudio", makeAudio, makeMidi, nullptr};
}

}  // namespace clockpipe::platform::coreaudio
