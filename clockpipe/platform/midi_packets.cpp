#include <cstring>

#include "platform/platform.h"

namespace clockpipe::platform {

MIDIPacket* midiPacketListInit(MIDIPacketList* list) {
  list->numPackets = 0;
  return &list->packet[0];
}

MIDIPacket* midiPacketListAdd(MIDIPacketList* list, std::size_t listSize, MIDIPacket* current,
                              MIDITimeStamp time, std::size_t nData, const std::uint8_t* data) {
  // Only the single-packet form is used: a packet always starts a fresh list entry. A second
  // packet would have to start on a 4-byte boundary on arm64 and right after the first on
  // x86-64, which this helper does not do.
  const auto* base = reinterpret_cast<const std::uint8_t*>(list);
  const auto* start = reinterpret_cast<const std::uint8_t*>(current);
  const std::size_t used = std::size_t(start - base) + offsetof(MIDIPacket, data) + nData;
  if (nData > sizeof(current->data) || used > listSize) return nullptr;
  current->timeStamp = time;
  current->length = static_cast<std::uint16_t>(nData);
  if (nData > 0) std::memcpy(current->data, data, nData);
  list->numPackets += 1;
  return current;
}

}  // namespace clockpipe::platform
