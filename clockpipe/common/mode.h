// Which of the modes the command line asks for. main.cpp runs the one chosen; the modes sit
// above this folder and never call one another.
#pragma once

namespace clockpipe {

enum class Mode { List, ListKind, ListOut, MidiList, Midi, Playback, Missing };

// The first rule that holds: a listing flag anywhere (in the order --list, --list-kind,
// --list-out, --midi-list), then a --midi value, then a --device value.
Mode chooseMode();

}  // namespace clockpipe
