// The PipeWire backend: the daemon of Linux desktops, spoken natively. Never starts a daemon:
// with none answering the machine is empty.
//
//   devices        the graph's sinks (media.class Audio/Sink and Audio/Duplex), named by
//                  node.description as mixers show it; node.name is their device UID
//   output unit    one pw_stream "clockpipe" to the chosen sink, interleaved 32-bit float
//                  with the sink's channel count and positions, at the graph's rate
//   destinations   the graph's MIDI input ports, named "node.name:port.name" as pw-link
//                  shows them
//   MIDI client    a pw_filter of the given name ("MARQUELL") with its output port
//                  ("timecode"), linked to the destination at the first line
#pragma once

#include <memory>

#include "platform/registry.h"

namespace clockpipe::platform::pipewire {

// The registration of the "pipewire" backend.
Backend backend();

// Whether a daemon answers (the process's connection is made on the way). Main thread.
bool answers();

std::unique_ptr<AudioSystem> makeAudio();
std::unique_ptr<MidiSystem> makeMidi();

}  // namespace clockpipe::platform::pipewire
