// The JACK backend: the audio server of Linux studios, also spoken by PipeWire. Never starts
// a server: with none running the machine is empty.
//
//   devices        clients that own audio input ports, those with physical ports first
//   output unit    the client "clockpipe" with one output port per channel of the device,
//                  connected one to one to the device's inputs
//   destinations   MIDI input ports of every client, named "client:port"
//   MIDI client    a client of the given name ("MARQUELL") with its output port ("timecode")
#pragma once

#include <memory>

#include "platform/registry.h"

namespace clockpipe::platform::jack {

// The registration of the "jack" backend.
Backend backend();

std::unique_ptr<AudioSystem> makeAudio();
std::unique_ptr<MidiSystem> makeMidi();

}  // namespace clockpipe::platform::jack
