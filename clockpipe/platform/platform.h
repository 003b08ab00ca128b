// The operating-system services clockpipe asks for, and nothing else.
//
// Everything above this header (playback/, catalogue/, midi/) is ordinary code that talks to
// the machine only through the two interfaces below. Each backend (sim/, jack/, and the
// macOS frameworks on a Mac) translates these calls to its system; it never decides
// anything. Matching names, validating channels, sizing the ring and the fallbacks for
// failed reads all live above this line, once.
//
// Vocabulary and values follow the macOS audio and MIDI frameworks, so the coreaudio backend
// is a plain pass-through and the behaviour code reads the same on every system.
//
// What every backend may assume:
//   - Property reads, unit set-up and all MIDI calls come from one thread at a time (the main
//     thread); only the render callback runs elsewhere.
//   - Callers size their buffers from a size query (variable-size properties) or from the
//     type they read (fixed-size properties); a backend never writes more than ioDataSize.
//   - Unit calls follow the order find, create, set properties, initialise, start, stop.
//
// What every backend must answer:
//   - Status 0 means success; any other value is a failure and its number is passed on
//     untouched (callers print MIDISend statuses, for instance). A failed read leaves the
//     caller's value as it was.
//   - A read of an unknown object or of a property the object lacks fails with a non-zero
//     status (kAudioHardwareUnknownPropertyError / kAudioHardwareBadObjectError), it does
//     not crash or block.
//   - After outputUnitStart succeeds the backend calls the registered render callback from
//     one thread of its own, block after block, until outputUnitStop (or until the device
//     stops asking for audio). That thread is the only one that calls it.
//   - The render callback is handed one interleaved buffer whose mDataByteSize is
//     inNumberFrames * mBytesPerFrame of the stream format that was set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace clockpipe::platform {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;
using AudioUnitPropertyID = std::uint32_t;
using AudioUnitScope = std::uint32_t;
using AudioUnitElement = std::uint32_t;
using MIDIObjectRef = std::uint32_t;
using MIDIEndpointRef = MIDIObjectRef;
using MIDIClientRef = MIDIObjectRef;
using MIDIPortRef = MIDIObjectRef;
using MIDITimeStamp = std::uint64_t;

// 'abcd' as the 32-bit value whose most significant byte is 'a'.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

constexpr OSStatus noErr = 0;
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCC("who?"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCC("!obj"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCC("!siz"));
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kMIDIUnknownProperty = -10835;
constexpr OSStatus kMIDIObjectNotFound = -10842;

// ---- Audio objects -------------------------------------------------------------------------

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCC("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCC("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCC("slay");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCC("lnam");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCC("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = fourCC("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = fourCC("saft");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourCC("fsiz");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCC("stm#");
constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = fourCC("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCC("livn");

constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourCC("bltn");
constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = fourCC("grup");
constexpr std::uint32_t kAudioDeviceTransportTypeAutoAggregate = fourCC("fgrp");
constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourCC("virt");
constexpr std::uint32_t kAudioDeviceTransportTypePCI = fourCC("pci ");
constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourCC("usb ");
constexpr std::uint32_t kAudioDeviceTransportTypeFireWire = fourCC("1394");
constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourCC("blue");
constexpr std::uint32_t kAudioDeviceTransportTypeBluetoothLE = fourCC("blea");
constexpr std::uint32_t kAudioDeviceTransportTypeHDMI = fourCC("hdmi");
constexpr std::uint32_t kAudioDeviceTransportTypeDisplayPort = fourCC("dprt");
constexpr std::uint32_t kAudioDeviceTransportTypeAirPlay = fourCC("airp");
constexpr std::uint32_t kAudioDeviceTransportTypeAVB = fourCC("eavb");
constexpr std::uint32_t kAudioDeviceTransportTypeThunderbolt = fourCC("thun");

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// The same memory layout as on macOS (x86-64): 16-byte buffers after an 8-byte aligned count.
struct AudioBuffer {
  std::uint32_t mNumberChannels;
  std::uint32_t mDataByteSize;
  void* mData;
};

struct AudioBufferList {
  std::uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];  // mNumberBuffers entries follow in one block
};

// Byte size of an AudioBufferList block with n buffers (n may be 0).
constexpr std::size_t audioBufferListSize(std::uint32_t n) {
  return offsetof(AudioBufferList, mBuffers) + std::size_t(n) * sizeof(AudioBuffer);
}

// ---- Output unit --------------------------------------------------------------------------

constexpr std::uint32_t kAudioUnitType_Output = fourCC("auou");
constexpr std::uint32_t kAudioUnitSubType_HALOutput = fourCC("ahal");
constexpr std::uint32_t kAudioUnitManufacturer_Apple = fourCC("appl");

constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
constexpr AudioUnitScope kAudioUnitScope_Global = 0;
constexpr AudioUnitScope kAudioUnitScope_Input = 1;

constexpr std::uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
constexpr std::uint32_t kAudioFormatFlagIsFloat = 1;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 8;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 32;

struct AudioComponentDescription {
  std::uint32_t componentType;
  std::uint32_t componentSubType;
  std::uint32_t componentManufacturer;
  std::uint32_t componentFlags;
  std::uint32_t componentFlagsMask;
};

struct AudioStreamBasicDescription {
  double mSampleRate;
  std::uint32_t mFormatID;
  std::uint32_t mFormatFlags;
  std::uint32_t mBytesPerPacket;
  std::uint32_t mFramesPerPacket;
  std::uint32_t mBytesPerFrame;
  std::uint32_t mChannelsPerFrame;
  std::uint32_t mBitsPerChannel;
  std::uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioTimeStamp {
  double mSampleTime;
  std::uint64_t mHostTime;
  double mRateScalar;
  std::uint64_t mWordClockTime;
  std::uint32_t mFlags;
  std::uint32_t mReserved;
};

using AudioUnitRenderActionFlags = std::uint32_t;

// Runs on the device's real-time thread.
using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, std::uint32_t inBusNumber,
                                      std::uint32_t inNumberFrames, AudioBufferList* ioData);

struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};
static_assert(sizeof(AURenderCallbackStruct) == 16);

// Opaque handles; null means none.
struct OpaqueAudioComponent;
struct OpaqueAudioUnit;
using AudioComponent = OpaqueAudioComponent*;
using AudioUnit = OpaqueAudioUnit*;

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // AudioObjectGetPropertyDataSize: byte size of a (variable-size) property.
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::uint32_t& outDataSize) = 0;

  // AudioObjectGetPropertyData: copies at most ioDataSize bytes into outData and sets
  // ioDataSize to the bytes written. A property larger than the buffer is cut, as on macOS.
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t& ioDataSize, void* outData) = 0;

  // AudioObjectGetPropertyData for a text property (read on macOS as an 8-byte text
  // reference). Status 0 with no value is the null reference.
  virtual OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::optional<std::string>& outText) = 0;

  // AudioComponentFindNext: the next component after `after` (null: the first) matching desc.
  virtual AudioComponent componentFindNext(AudioComponent after,
                                           const AudioComponentDescription& desc) = 0;
  // AudioComponentInstanceNew.
  virtual OSStatus componentInstanceNew(AudioComponent component, AudioUnit* outUnit) = 0;
  // AudioUnitSetProperty.
  virtual OSStatus unitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                                   AudioUnitElement element, const void* data,
                                   std::uint32_t dataSize) = 0;
  // AudioUnitInitialize.
  virtual OSStatus unitInitialize(AudioUnit unit) = 0;
  // AudioOutputUnitStart: from success on, the render callback runs on the device's thread.
  virtual OSStatus outputUnitStart(AudioUnit unit) = 0;
  // AudioOutputUnitStop: returns once the render callback is no longer running.
  virtual OSStatus outputUnitStop(AudioUnit unit) = 0;
};

// ---- MIDI ---------------------------------------------------------------------------------

enum class MIDIStringProperty { kMIDIPropertyDisplayName };
enum class MIDIIntegerProperty { kMIDIPropertyOffline };

// One packet list with room for exactly one packet of 256 bytes: 272 bytes, as on macOS,
// where the frameworks pack these records to 4 bytes.
#pragma pack(push, 4)
struct MIDIPacket {
  MIDITimeStamp timeStamp;
  std::uint16_t length;
  std::uint8_t data[256];
};
struct MIDIPacketList {
  std::uint32_t numPackets;
  MIDIPacket packet[1];
};
#pragma pack(pop)
static_assert(sizeof(MIDIPacketList) == 272);

// MIDIPacketListInit and MIDIPacketListAdd: pure helpers over the packet list memory, the
// same on every backend. Add returns null when the packet does not fit in listSize.
MIDIPacket* midiPacketListInit(MIDIPacketList* list);
MIDIPacket* midiPacketListAdd(MIDIPacketList* list, std::size_t listSize, MIDIPacket* current,
                              MIDITimeStamp time, std::size_t nData, const std::uint8_t* data);

class MidiSystem {
 public:
  virtual ~MidiSystem() = default;

  virtual std::uint32_t getNumberOfDestinations() = 0;           // MIDIGetNumberOfDestinations
  virtual MIDIEndpointRef getDestination(std::uint32_t index) = 0;  // MIDIGetDestination; 0: none
  // MIDIObjectGetStringProperty. Status 0 with no value is the null reference.
  virtual OSStatus objectGetStringProperty(MIDIObjectRef object, MIDIStringProperty property,
                                           std::optional<std::string>& outText) = 0;
  // MIDIObjectGetIntegerProperty.
  virtual OSStatus objectGetIntegerProperty(MIDIObjectRef object, MIDIIntegerProperty property,
                                            std::int32_t& outValue) = 0;
  // MIDIClientCreate with no notification callback and no context.
  virtual OSStatus clientCreate(const std::string& name, MIDIClientRef* outClient) = 0;
  // MIDIOutputPortCreate.
  virtual OSStatus outputPortCreate(MIDIClientRef client, const std::string& name,
                                    MIDIPortRef* outPort) = 0;
  // CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true) on the calling (main) thread.
  virtual void runLoopRunOnce() = 0;
  // MIDISend: delivers the packets now (time stamp 0) and returns.
  virtual OSStatus send(MIDIPortRef port, MIDIEndpointRef destination,
                        const MIDIPacketList* packets) = 0;
};

// ---- Backend choice -----------------------------------------------------------------------

// The backend is chosen once, at the first call, from the environment variable
// CLOCKPIPE_BACKEND ("sim" is the default on this system; see the README). The objects live
// until the process ends. A backend that cannot start (a sim description that cannot be read,
// say) writes one "clockpipe: " line to standard error and ends the process with status 1.
AudioSystem& audio();
MidiSystem& midi();

}  // namespace clockpipe::platform
