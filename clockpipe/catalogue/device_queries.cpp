/*
 * Turns raw audio-property reads into the plain values that describe a device. Fixed-size values
 * go through prop, where the variable's initial value doubles as the answer if the read fails. Id
 * lists and the buffer layout vary in length, so their byte size is asked for first and a block of
 * that size is filled by a second call; failure of either step gives the same neutral result.
 */
#include <cmath>
#include <cstdlib>
#include <memory>

#include "catalogue/queries.h"

namespace clockpipe {

using namespace platform;

namespace {

// A variable-size list of 32-bit object ids; empty when any step fails.
std::vector<AudioObjectID> idList(AudioObjectID object, AudioObjectPropertySelector selector,
                                  AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  if (audio().getPropertyDataSize(object, address, size) != noErr) return {};
  // Less than one whole id counts as an empty list. Otherwise the byte count is divided by 4, so
  // 12 bytes give 3 ids.
  if (size < 4) return {};
  std::vector<AudioObjectID> ids(size / 4, 0);
  if (audio().getPropertyData(object, address, size, ids.data()) != noErr) return {};
  return ids;
}

}  // namespace

std::vector<AudioObjectID> deviceIDs() {
  return idList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                kAudioObjectPropertyScopeGlobal);
}

std::int64_t outputChannels(AudioObjectID device) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration,
                                           kAudioObjectPropertyScopeOutput,
                                           kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  if (audio().getPropertyDataSize(device, address, size) != noErr || size == 0) return 0;
  // Aligned like the system's own AudioBufferList, whose pointers the block holds.
  std::unique_ptr<std::max_align_t[]> block(
      new std::max_align_t[(size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]());
  // Starts as the byte size asked for and is then taken as the number of bytes delivered, so the
  // bounds checks below follow the answer itself and not the earlier size query.
  std::uint32_t got = size;
  if (audio().getPropertyData(device, address, got, block.get()) != noErr) return 0;
  // Only buffer records that lie wholly inside what was read are counted: a short answer
  // must not make us read past the block.
  if (got < sizeof(std::uint32_t)) return 0;
  const auto* list = reinterpret_cast<const AudioBufferList*>(block.get());
  std::int64_t channels = 0;
  for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i) {
    // A list of i + 1 records ends where record i ends. If the header claims 3 buffers but the
    // bytes cover 2, the loop stops at i = 2 and keeps the sum of the first two.
    if (audioBufferListSize(i + 1) > got) break;
    channels += list->mBuffers[i].mNumberChannels;
  }
  return channels;
}

std::string stringProp(AudioObjectID object, std::uint32_t selector) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  std::optional<std::string> text;
  // A call that succeeds without delivering text is treated like a failed one, so the optional is
  // never dereferenced while empty.
  if (audio().getPropertyText(object, address, text) != noErr || !text) return {};
  return *text;
}

double nominalRate(AudioObjectID device) {
  double rate = 0.0;
  prop(device, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, rate);
  return rate;
}

std::int64_t wholeHz(double rate) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Must come before the cast, which is undefined for NaN, infinities and values out of range. The
  // upper test is >= because 2^63 is itself one past the largest int64. 44099.9 passes and becomes
  // 44099.
  if (!std::isfinite(rate) || rate >= kLimit || rate <= -kLimit) return 0;
  return static_cast<std::int64_t>(rate);
}

std::string transportKind(AudioObjectID device) {
  std::uint32_t code = 0;
  if (!prop(device, kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal, code)) {
    return "other";
  }
  switch (code) {
    case kAudioDeviceTransportTypeBuiltIn:
      return "builtin";
    case kAudioDeviceTransportTypeAggregate:
    case kAudioDeviceTransportTypeAutoAggregate:
      return "aggregate";
    case kAudioDeviceTransportTypeVirtual:
      return "virtual";
    case kAudioDeviceTransportTypePCI:
      return "pci";
    case kAudioDeviceTransportTypeUSB:
      return "usb";
    case kAudioDeviceTransportTypeFireWire:
      return "firewire";
    case kAudioDeviceTransportTypeBluetooth:
    case kAudioDeviceTransportTypeBluetoothLE:
      return "bluetooth";
    case kAudioDeviceTransportTypeHDMI:
      return "hdmi";
    case kAudioDeviceTransportTypeDisplayPort:
      return "displayport";
    case kAudioDeviceTransportTypeAirPlay:
      return "airplay";
    case kAudioDeviceTransportTypeAVB:
      return "avb";
    case kAudioDeviceTransportTypeThunderbolt:
      return "thunderbolt";
    default:
      return "other";
  }
}

std::int64_t latencyFrames(AudioObjectID device) {
  std::uint32_t latency = 0;
  std::uint32_t safety = 0;
  std::uint32_t buffer = 0;
  std::uint32_t stream = 0;
  prop(device, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput, latency);
  prop(device, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput, safety);
  prop(device, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, buffer);
  const std::vector<AudioObjectID> streams =
      idList(device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
  // Only the first output stream's latency is counted, and front() must not be called on an empty
  // list.
  if (!streams.empty()) {
    prop(streams.front(), kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal, stream);
  }
  // Widening the first term makes the whole sum 64-bit, so four large 32-bit values cannot wrap.
  // For example, 100 + 50 + 512 + 20 gives 682.
  return std::int64_t(latency) + safety + buffer + stream;
}

bool deviceAlive(AudioObjectID device) {
  std::uint32_t alive = 1;
  const bool read =
      prop(device, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, alive);
  return !(read && alive == 0);
}

}  // namespace clockpipe
