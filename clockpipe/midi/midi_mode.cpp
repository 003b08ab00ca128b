#include "midi/midi_mode.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/queries.h"
#include "common/console.h"
#include "common/text.h"
#include "midi/hex_lines.h"
#include "platform/fd_io.h"
#include "platform/platform.h"

namespace clockpipe {
namespace {

using platform::MIDIClientRef;
using platform::MIDIPacketList;
using platform::MIDIPortRef;
using platform::noErr;
using platform::OSStatus;

constexpr std::size_t kByteBufferSize = 1024;
constexpr std::size_t kMaxPacketBytes = 256;
// Packet count, then the first packet's time stamp and length: everything before its data.
constexpr std::size_t kHeaderBytes =
    offsetof(MIDIPacketList, packet) + offsetof(platform::MIDIPacket, data);

// Reads what standard input has now, at most `size` bytes. 0 means the input has ended; an
// input that fails is ended too.
std::size_t readInput(char* buffer, std::size_t size) {
  const ssize_t n = platform::readSome(STDIN_FILENO, buffer, size);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

class Sender {
 public:
  Sender(platform::MidiSystem& midi, MIDIPortRef port, MIDIEndpointRef destination,
         std::string name)
      : midi_(midi), port_(port), destination_(destination), name_(std::move(name)) {}

  // Sends the first `count` bytes of `bytes` (at most the packet's 256) as one packet now.
  void send(const std::uint8_t* bytes, std::size_t count) {
    midi_.runLoopRunOnce();
    std::int32_t offline = 0;
    if (midi_.objectGetIntegerProperty(
            destination_, platform::MIDIIntegerProperty::kMIDIPropertyOffline, offline) != noErr ||
        offline != 0) {
      midiFail(name_ + " is gone (unplugged?)");
    }
    // The whole list is zero before each packet is added. Only the headers and the data of
    // the previous packet can be non-zero, so clearing those clears the block: a full clear
    // costs as much as the rest of the line's work.
    std::memset(&packets_, 0, kHeaderBytes + dirty_);
    const std::size_t length = std::min(count, kMaxPacketBytes);
    // One packet per list: where the framework looks for a second packet differs between
    // x86-64 and arm64 (aligned to 4 bytes there), the first is at the same place on both.
    platform::MIDIPacket* packet = platform::midiPacketListInit(&packets_);
    (void)platform::midiPacketListAdd(&packets_, sizeof packets_, packet, 0, length, bytes);
    dirty_ = length;
    const OSStatus status = midi_.send(port_, destination_, &packets_);
    if (status != noErr) {
      midiFail("MIDISend to " + name_ + " failed (" + std::to_string(status) + ")");
    }
  }

  // The packets the system took for its next period reach the destination before the
  // process ends; one that cannot is a failed send like any other.
  void finish() {
    const OSStatus status = midi_.finishSending();
    if (status != noErr) {
      midiFail("MIDISend to " + name_ + " failed (" + std::to_string(status) + ")");
    }
  }

 private:
  platform::MidiSystem& midi_;
  MIDIPortRef port_;
  MIDIEndpointRef destination_;
  std::string name_;
  MIDIPacketList packets_{};
  std::size_t dirty_ = 0;  // data bytes the last packet wrote
};

}  // namespace

void midiFail(std::string_view message) {
  std::string line = "err ";
  line.append(message);
  (void)statusLine(line);
  endProcess(1);
}

void runMidi(const std::string& requested) {
  platform::MidiSystem& midi = platform::midi();

  std::vector<MIDIEndpointRef> endpoints(midi.getNumberOfDestinations());
  std::vector<std::string> names(endpoints.size());
  for (std::uint32_t i = 0; i < endpoints.size(); ++i) {
    endpoints[i] = midi.getDestination(i);
    names[i] = midiName(endpoints[i]);
  }
  // A blank request never lands on some destination: it matches only a nameless one.
  const std::optional<std::size_t> chosen =
      chooseByName(requested, names, EmptyRequest::ContainedInNoName);
  if (!chosen) fail("no MIDI destination matching \"" + requested + "\"");
  const MIDIEndpointRef destination = endpoints[*chosen];

  MIDIClientRef client = 0;
  if (midi.clientCreate("MARQUELL", &client) != noErr) fail("no MIDI client");
  MIDIPortRef port = 0;
  if (midi.outputPortCreate(client, "timecode", &port) != noErr) fail("no MIDI port");

  std::string name = midiName(destination);
  // A reader gone before the "ok " line would see nothing of the run: it ends here.
  if (!statusLine("ok " + name)) endProcess(1);

  // Like the client and the port, the buffer is never released: the process ends first.
  auto* bytes = new std::uint8_t[kByteBufferSize];
  Sender sender(midi, port, destination, std::move(name));
  HexLineParser parser(bytes, kByteBufferSize);
  const auto onLine = [&](std::size_t count) {
    if (count > 0) sender.send(bytes, count);
  };

  static char input[64 * 1024];
  for (;;) {
    const std::size_t n = readInput(input, sizeof input);
    if (n == 0) break;
    parser.feed(input, n, onLine);
  }
  parser.finish(onLine);
  sender.finish();
  endProcess(0);
}

}  // namespace clockpipe
