// The registration of the "sim" backend: the machine CLOCKPIPE_SIM describes, or an empty one.
#include "platform/sim/description.h"
#include "platform/sim/sim.h"

namespace clockpipe::platform::sim {

Backend backend() {
  return {"sim", [] { return audioFrom(environmentDescription()); },
          [] { return midiFrom(environmentDescription()); }, nullptr};
}

}  // namespace clockpipe::platform::sim
