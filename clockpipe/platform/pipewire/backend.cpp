#include "platform/pipewire/graph.h"
#include "platform/pipewire/pipewire.h"

namespace clockpipe::platform::pipewire {

Backend backend() {
  return Backend{"pipewire", &makeAudio, &makeMidi, &answers};
}

bool answers() {
  const Graph* g = Graph::connection();
  return g != nullptr && !g->gone();
}

void leave() {
  if (Graph::existing() == nullptr) return;
  leaveAudio();
  leaveMidi();
}

}  // namespace clockpipe::platform::pipewire
