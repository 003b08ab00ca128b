// The operating-system services clockpipe asks for, and nothing else: the contract between
// the behaviour code above this line and the backends below it.
//
// Everything above this header (common/, playback/, catalogue/, midi/) is ordinary code that
// talks to the machine only through AudioSystem and MidiSystem. Each backend (sim/, pipewire/,
// jack/, coreaudio/; see registry.h for how one is registered and chosen) translates these
// calls to its system; it never decides anything. Matching names, validating channels, sizing the
// ring and the fallbacks for failed reads all live above this line, once.
//
// Vocabulary, values and record layouts are those of the macOS audio and MIDI frameworks, so
// the coreaudio backend is a plain pass-through (the records below are checked against the
// 64-bit macOS layouts with static_assert, which are one layout on x86-64 and arm64) and the
// behaviour code reads the same on every system.
//
// ---- What the shared layer has already done, so a backend may assume it ------------------
//
//   - One thread at a time calls in: the main thread, for property reads, the unit's set-up
//     and stop, and every MIDI call. The render callback is the only code of clockpipe that
//     runs on any other thread, and only a backend thread calls it.
//   - Buffers are sized from a size query (variable-size properties) or from the type being
//     read (fixed-size properties). Pointers handed in are valid for the call and not null
//     unless the operation says so.
//   - Unit calls come in the order find, create, set current device, set stream format, set
//     render callback, initialise, start, and later perhaps stop. Each step is made once. The
//     stream format is always interleaved 32-bit float, packed, one frame per packet, with as
//     many channels as the device reports as output channels (the sum over its output
//     streams' buffer records), taken as given: see "Counts" below.
//   - A status other than noErr is never retried: the caller takes the fallback its own rules
//     give (see the status table), so a backend answers at once and does not wait for a
//     system that is slow to come up.
//
// ---- What every backend must still do ----------------------------------------------------
//
// Statuses. noErr (0) is success; anything else is a failure, passed on untouched (MIDISend's
// status is printed to the user, for instance). A failed read leaves the caller's value as it
// was. The statuses a backend answers with, and what the callers make of them:
//
//   status                               when                                  caller does
//   kAudioHardwareBadObjectError '!obj'  an object id that is not (or no      property read:
//                                        longer) there                         its neutral value
//   kAudioHardwareUnknownPropertyError   the object lacks the property, or     (empty list, 0,
//     'who?'                             cannot answer it now                  empty text,
//   kAudioHardwareBadPropertySizeError   the caller's buffer is smaller than   "other"); the
//     '!siz'                             a fixed-size value                    alive read: alive
//   kAudioHardwareUnspecifiedError       the system failed in a way of its
//     'what'                             own
//   kAudioHardwareBadDeviceError '!dev'  current device: not an output        unit step: the
//                                        device                                fatal line that
//   kAudioUnitErr_InvalidProperty        a unit property, scope or element    names the step
//     (-10879)                           that the unit does not have           ("can't select
//   kAudioUnitErr_FormatNotSupported     the stream format cannot be played    the device",
//     (-10868)                           (no positive rate, not float, ...)    "the device
//   kAudioUnitErr_Uninitialized (-10867) start before initialise               refused ...")
//   kAudio_ParamError (-50)              a unit or component that this
//                                        backend did not hand out
//   kMIDIObjectNotFound (-10842)         a MIDI object that is not there       name: empty;
//   kMIDIUnknownProperty (-10835)        the object lacks the property         offline read or
//                                                                              send: "err" line
//   kMIDIInvalidClient (-10830)          a client this backend did not make    client, port:
//   kMIDIInvalidPort (-10831)            a port this backend did not make      fatal line
//   kMIDIMessageSendErr (-10838)         the packets could not be taken        send: "err" line
//   kMIDIServerStartErr (-10839)         the MIDI system is not running        with the status
//
//   A backend may answer with another non-zero status of its system; callers treat it like
//   the others of the same operation.
//
// Objects. Ids (audio objects, MIDI endpoints, clients, ports) stay the same for the life of
// the process, and an id is never given to a second object. An object that has vanished
// answers kAudioHardwareBadObjectError (audio) or kMIDIObjectNotFound (MIDI) to every read;
// its alive read fails rather than reading 1. No call on a vanished object blocks or crashes.
// Scopes: global, output and input (kAudioObjectPropertyScopeInput) exist on devices; element
// 0 is the only element asked for.
//
// Counts. What the shared layer sums or multiplies has to fit the 32-bit fields it goes into:
// a device's output channels, summed over its streams, are at most 1,073,741,823 (so that
// mBytesPerFrame = 4 × channels fits), and its largest block of frames of that format has a
// byte size that fits mDataByteSize. A backend whose system has more (a description that says
// so, say) is misconfigured; it never reports a count cut to 32 bits.
//
// Texts. Names come back as UTF-8 text, or as no text at all (the null reference). Callers
// cope with bytes that are not UTF-8 (the sim hands them out on purpose), but a backend that
// converts from its system converts to UTF-8.
//
// Threads of a backend. A backend may run threads of its own: the device's render thread
// (exactly one per started unit), and threads that its system imposes (a JACK client's
// process and notification threads, the HAL's I/O and listener threads). Such a thread may
// touch only the backend's own state, through atomics or locks of the backend that the main
// thread never holds while it waits for that thread. Nothing of clockpipe is called from a
// backend thread except `render`, and only from the render thread. A change the system
// reports on a notification thread (a device gone, a port unregistered) is recorded there
// and answered on the main thread's next read. A failure of the backend's own that no status
// can carry (the sim's capture file can no longer be written, say) ends the process with
// `fatal`, which any thread but the render thread may call.
//
// Leaving. Every ending of the process goes through `exitProcess`, the modes' own endings and
// `fatal` alike. It first calls `leave` on every half of a backend that exists, one after
// the other on a thread of its own, and waits for them at most kLeaveLimitMs; then the
// process ends, whether they returned or not. A backend whose system keeps a place for the
// process gives it up there, so that the system does not wait for a process that will never
// answer again (a JACK server that runs synchronously holds every client of its graph until
// it gives up on one that died in it). `leave` may wait on its system, which a loaded machine
// makes slow; the limit is for a system that stops answering while it waits. One that can
// tell that its system does not answer now (a server stopped with SIGSTOP runs none of its
// periods) does not ask it at all: the process then ends at once, and the system finds it
// gone when it goes on. `leave` is called at most once, while other threads of clockpipe
// (the render thread included) may still run, never while the thread that ends the process
// is in a call of the backend, and no other call of the backend follows it. The render
// callback may still be called until `leave` returns. A backend with no such place has
// nothing to do.
//
// The render thread. After outputUnitStart succeeds, the backend calls the registered render
// callback from its render thread, block after block, until outputUnitStop returns (or until
// the device stops asking for audio, which the caller notices by itself). For each call:
//   - one interleaved buffer (mNumberBuffers 1) of inNumberFrames frames with
//     mChannelsPerFrame channels of the stream format that was set, mDataByteSize =
//     inNumberFrames × mBytesPerFrame, and mData pointing at memory the callback may write;
//   - inNumberFrames is at most the frames prepared for; the time stamp has at least
//     mSampleTime valid (kAudioTimeStampSampleTimeValid).
// Everything the render thread needs (block memory, the buffer list, conversion space, the
// capture hand-off) is allocated by unitInitialize or outputUnitStart on the main thread, and
// a failure to allocate it is that step's failure. When the system changes its block size
// while the unit runs, the backend either splits the system's block into calls of at most the
// prepared size or prepares anew off the render thread; it never grows a buffer on it. On the
// render thread a backend does not allocate, free, take a lock that another thread may hold
// for longer than a few instructions, make system calls that can wait (I/O, sleeping on
// anything but its own period), or print; problems seen there are counted and reported from
// the main thread.
//
// "System absent" versus "misconfigured". A system that is simply not there (no JACK server
// running, no devices, no MIDI service) is an empty machine: no devices, no destinations,
// every listing empty with exit status 0, and playback ends with "no output device matching".
// A backend that is told to use something that cannot work (a description file that cannot
// be read or that names an unknown member, a value the platform cannot express, a library
// that is missing) is misconfigured: it writes one fatal line with `fatal` the first time it
// is used and the process ends with status 1.
//
// MIDI. Destinations are listed in a stable order; getDestination(i) for i below the count
// answers the same endpoint while it exists. `send` takes the packets of the list in order
// and either delivers them at once or queues them for delivery within one period of the
// system's clock (a JACK cycle, say), in order, with nothing dropped or merged; it returns
// noErr once they are taken, without waiting for delivery, and a non-zero status when it
// took none of them. A backend that queues waits for room while its system takes packets,
// and fails the send only when the system has stopped taking them; the first packet to a
// destination goes out only once the system's connection to it is in place. `runLoopRunOnce` gives
// the backend a zero-time pass on the main thread: it may handle notifications (a destination went
// offline) so that the next read sees them, and it returns without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clockpipe::platform {

static_assert(sizeof(void*) == 8, "the records follow the 64-bit macOS layouts");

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
  return (std::uint32_t(std::uint8_t(code[0])) << 24) |
         (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// ---- Statuses (see the table above) -------------------------------------------------------

constexpr OSStatus noErr = 0;
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCC("who?"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCC("!obj"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCC("!siz"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCC("!dev"));
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kMIDIInvalidClient = -10830;
constexpr OSStatus kMIDIInvalidPort = -10831;
constexpr OSStatus kMIDIUnknownProperty = -10835;
constexpr OSStatus kMIDIMessageSendErr = -10838;
constexpr OSStatus kMIDIServerStartErr = -10839;
constexpr OSStatus kMIDIObjectNotFound = -10842;

// ---- Audio objects -------------------------------------------------------------------------

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCC("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCC("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCC("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCC("slay");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCC("lnam");
// A text that names the device for good, where its display name may be shared or change
// (PipeWire: node.name). Devices without one answer kAudioHardwareUnknownPropertyError.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCC("uid ");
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
static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(offsetof(AudioObjectPropertyAddress, mScope) == 4);
static_assert(offsetof(AudioObjectPropertyAddress, mElement) == 8);

struct AudioBuffer {
  std::uint32_t mNumberChannels;
  std::uint32_t mDataByteSize;
  void* mData;
};
static_assert(sizeof(AudioBuffer) == 16);
static_assert(offsetof(AudioBuffer, mDataByteSize) == 4);
static_assert(offsetof(AudioBuffer, mData) == 8);

// A count, then that many buffers in one block; the count is padded to the buffers' 8-byte
// alignment.
struct AudioBufferList {
  std::uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];  // mNumberBuffers entries follow in one block
};
static_assert(offsetof(AudioBufferList, mBuffers) == 8);
static_assert(sizeof(AudioBufferList) == 8 + 16);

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
static_assert(sizeof(AudioComponentDescription) == 20);
static_assert(offsetof(AudioComponentDescription, componentSubType) == 4);
static_assert(offsetof(AudioComponentDescription, componentManufacturer) == 8);
static_assert(offsetof(AudioComponentDescription, componentFlags) == 12);
static_assert(offsetof(AudioComponentDescription, componentFlagsMask) == 16);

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
static_assert(offsetof(AudioStreamBasicDescription, mFormatID) == 8);
static_assert(offsetof(AudioStreamBasicDescription, mFormatFlags) == 12);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerPacket) == 16);
static_assert(offsetof(AudioStreamBasicDescription, mFramesPerPacket) == 20);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerFrame) == 24);
static_assert(offsetof(AudioStreamBasicDescription, mChannelsPerFrame) == 28);
static_assert(offsetof(AudioStreamBasicDescription, mBitsPerChannel) == 32);
static_assert(offsetof(AudioStreamBasicDescription, mReserved) == 36);

struct SMPTETime {
  std::int16_t mSubframes;
  std::int16_t mSubframeDivisor;
  std::uint32_t mCounter;
  std::uint32_t mType;
  std::uint32_t mFlags;
  std::int16_t mHours;
  std::int16_t mMinutes;
  std::int16_t mSeconds;
  std::int16_t mFrames;
};
static_assert(sizeof(SMPTETime) == 24);
static_assert(offsetof(SMPTETime, mCounter) == 4);
static_assert(offsetof(SMPTETime, mType) == 8);
static_assert(offsetof(SMPTETime, mFlags) == 12);
static_assert(offsetof(SMPTETime, mHours) == 16);
static_assert(offsetof(SMPTETime, mFrames) == 22);

// Which members of an AudioTimeStamp hold a value.
constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1;
constexpr std::uint32_t kAudioTimeStampHostTimeValid = 2;
constexpr std::uint32_t kAudioTimeStampRateScalarValid = 4;
constexpr std::uint32_t kAudioTimeStampWordClockTimeValid = 8;
constexpr std::uint32_t kAudioTimeStampSMPTETimeValid = 16;

struct AudioTimeStamp {
  double mSampleTime;
  std::uint64_t mHostTime;
  double mRateScalar;
  std::uint64_t mWordClockTime;
  SMPTETime mSMPTETime;
  std::uint32_t mFlags;
  std::uint32_t mReserved;
};
static_assert(sizeof(AudioTimeStamp) == 64);
static_assert(offsetof(AudioTimeStamp, mHostTime) == 8);
static_assert(offsetof(AudioTimeStamp, mRateScalar) == 16);
static_assert(offsetof(AudioTimeStamp, mWordClockTime) == 24);
static_assert(offsetof(AudioTimeStamp, mSMPTETime) == 32);
static_assert(offsetof(AudioTimeStamp, mFlags) == 56);
static_assert(offsetof(AudioTimeStamp, mReserved) == 60);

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
static_assert(offsetof(AURenderCallbackStruct, inputProcRefCon) == 8);

// Opaque handles; null means none.
struct OpaqueAudioComponent;
struct OpaqueAudioUnit;
using AudioComponent = OpaqueAudioComponent*;
using AudioUnit = OpaqueAudioUnit*;

class AudioSystem {
 public:
  virtual ~AudioSystem();

  // AudioObjectGetPropertyDataSize: byte size of a (variable-size) property.
  virtual OSStatus getPropertyDataSize(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       std::uint32_t& outDataSize) = 0;

  // AudioObjectGetPropertyData: copies at most ioDataSize bytes into outData and sets
  // ioDataSize to the bytes written. A variable-size property larger than the buffer is cut,
  // as on macOS; a fixed-size one that does not fit fails with '!siz'.
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t& ioDataSize, void* outData) = 0;

  // AudioObjectGetPropertyData for a text property (read on macOS as an 8-byte text
  // reference). Status 0 with no value is the null reference. The text is UTF-8.
  virtual OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::optional<std::string>& outText) = 0;

  // AudioComponentFindNext: the next component after `after` (null: the first) matching desc;
  // null when there is none.
  virtual AudioComponent componentFindNext(AudioComponent after,
                                           const AudioComponentDescription& desc) = 0;
  // AudioComponentInstanceNew.
  virtual OSStatus componentInstanceNew(AudioComponent component, AudioUnit* outUnit) = 0;
  // AudioUnitSetProperty.
  virtual OSStatus unitSetProperty(AudioUnit unit, AudioUnitPropertyID property,
                                   AudioUnitScope scope, AudioUnitElement element, const void* data,
                                   std::uint32_t dataSize) = 0;
  // AudioUnitInitialize: prepares what the render thread will need.
  virtual OSStatus unitInitialize(AudioUnit unit) = 0;
  // AudioOutputUnitStart: from success on, the render callback runs on the device's thread.
  virtual OSStatus outputUnitStart(AudioUnit unit) = 0;
  // AudioOutputUnitStop: returns once the render callback is no longer running, without
  // waiting for the device's next period, however long that is. The watchdog calls it, so it
  // waits on nothing the system may hold up: giving the device up is `leave`'s.
  virtual OSStatus outputUnitStop(AudioUnit unit) = 0;

  // The process is about to end: gives up what the system keeps for it (see "Leaving").
  virtual void leave() {}

 protected:
  // Every half that exists is left by exitProcess.
  AudioSystem();
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;
};

// ---- MIDI ---------------------------------------------------------------------------------

enum class MIDIStringProperty { kMIDIPropertyDisplayName };
enum class MIDIIntegerProperty { kMIDIPropertyOffline };

// The frameworks pack these records to 4 bytes on every processor, so a list with room for
// exactly one packet of 256 bytes is 272 bytes. On arm64 the framework starts each packet
// after the first on a 4-byte boundary, and on x86-64 straight after the one before; a list
// of one packet, the only kind clockpipe builds, is the same bytes on both.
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
static_assert(sizeof(MIDIPacket) == 268);
static_assert(offsetof(MIDIPacket, length) == 8);
static_assert(offsetof(MIDIPacket, data) == 10);
static_assert(sizeof(MIDIPacketList) == 272);
static_assert(offsetof(MIDIPacketList, packet) == 4);
static_assert(alignof(MIDIPacket) == 4 && alignof(MIDIPacketList) == 4);

// MIDIPacketListInit and MIDIPacketListAdd: pure helpers over the packet list memory, the
// same on every backend. Add returns null when the packet does not fit in listSize.
MIDIPacket* midiPacketListInit(MIDIPacketList* list);
MIDIPacket* midiPacketListAdd(MIDIPacketList* list, std::size_t listSize, MIDIPacket* current,
                              MIDITimeStamp time, std::size_t nData, const std::uint8_t* data);

class MidiSystem {
 public:
  virtual ~MidiSystem();

  virtual std::uint32_t getNumberOfDestinations() = 0;              // MIDIGetNumberOfDestinations
  virtual MIDIEndpointRef getDestination(std::uint32_t index) = 0;  // MIDIGetDestination; 0: none
  // MIDIObjectGetStringProperty. Status 0 with no value is the null reference; text is UTF-8.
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
  // MIDISend with time stamp 0: takes the packets in order for delivery now (see above).
  virtual OSStatus send(MIDIPortRef port, MIDIEndpointRef destination,
                        const MIDIPacketList* packets) = 0;
  // The MIDI mode has sent its last packet and the process is about to end: returns once
  // every packet `send` has taken has been delivered, or can no longer be (the system
  // stopped, or stopped turning); non-zero when one was not. A backend that queues packets
  // for the system's next period must not lose them with the process; leaving the system is
  // `leave`'s, after this. One that delivers at once has nothing to do.
  virtual OSStatus finishSending() { return noErr; }

  // The process is about to end: gives up what the system keeps for it (see "Leaving").
  virtual void leave() {}

 protected:
  // Every half that exists is left by exitProcess.
  MidiSystem();
  MidiSystem(const MidiSystem&) = delete;
  MidiSystem& operator=(const MidiSystem&) = delete;
};

// ---- The machine in use -------------------------------------------------------------------

// The two halves of the backend chosen for this process (registry.h says how), made at the
// first call and alive until the process ends; or those a test has installed in-process. A
// misconfigured backend ends the process with its fatal line at the first call. Main thread.
AudioSystem& audio();
MidiSystem& midi();

// The one fatal report of the program, for clockpipe's own failures and for a backend that is
// misconfigured alike: "clockpipe: " + message + line feed on standard error in one write,
// after what standard output holds has been flushed, then exitProcess(1). Nothing of the
// program's own is stopped or released first. Every "clockpipe: " line of the program comes
// from here (`fail` and the backends' own failures alike). Not for the render thread.
[[noreturn]] void fatal(std::string_view message);

// Advice for the user that ends nothing: "clockpipe: " + message + line feed on standard
// error in one write, after what standard output holds. Main thread.
void notice(std::string_view message);

// How long exitProcess waits at most for the backends to leave their systems.
constexpr int kLeaveLimitMs = 3000;

// The one way the process ends, with `status`: the backends leave their systems (see
// "Leaving" above, at most kLeaveLimitMs), then the process exits at once, without static
// destructors, whatever other threads are doing. What the caller wrote is expected to be out
// already. When two threads end the process at once, the second waits for the first's exit.
// Not for the render thread, nor for a thread of a backend's.
[[noreturn]] void exitProcess(int status);

}  // namespace clockpipe::platform
