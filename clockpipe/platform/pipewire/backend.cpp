/*
 * Describes the PipeWire backend to the program; its probe opens the shared graph connection when
 * first called.
 */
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

}  // namespace clockpipe::platform::pipewire
