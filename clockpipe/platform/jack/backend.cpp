#include "platform/jack/jack.h"

namespace clockpipe::platform::jack {

Backend backend() {
  return Backend{"jack", &makeAudio, &makeMidi};
}

}  // namespace clockpipe::platform::jack
