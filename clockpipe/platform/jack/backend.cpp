#include "platform/jack/jack.h"
#include "platform/jack/server.h"

namespace clockpipe::platform::jack {

Backend backend() {
  // The client that answers is the one every read goes through afterwards.
  return Backend{"jack", &makeAudio, &makeMidi, [] { return queryClient() != nullptr; }};
}

}  // namespace clockpipe::platform::jack
