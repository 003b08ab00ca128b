// The framework calls the coreaudio backend makes, and nothing more.
//
// On a Mac this is the frameworks' own headers, and the static_asserts below prove that the
// records of platform.h are the frameworks' records, member for member, and that our
// constants are theirs. A build without the macOS SDK (the cross build on Linux) defines
// CLOCKPIPE_COREAUDIO_OWN_DECLARATIONS and gets our own declarations of exactly the calls and
// data symbols used, under the frameworks' C names; the framework stubs the cross build links
// against list the same symbols, so a call declared here that a framework lacks fails there.
// Either way the backend reads the same: framework names at global scope, our records handed
// over by address because their layouts are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/platform.h"

#if !defined(CLOCKPIPE_COREAUDIO_OWN_DECLARATIONS)

// The frameworks' assertion macros would otherwise take plain names such as `check`.
#define __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES 0
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMIDI/CoreMIDI.h>

#else

// 64-bit macOS, from the frameworks' documented C signatures: the same declarations and record
// layouts on x86-64 and arm64 (both LP64; the MIDI records packed to 4 on both), so both
// slices of the universal build compile this one set.
extern "C" {

// Signed, with zero for success; the backend compares it with noErr.
typedef std::int32_t OSStatus;
// One byte, not a C++ bool: zero is false and other values are true.
typedef std::uint8_t Boolean;
typedef std::uint8_t Byte;
// Has to be the same type as std::uint32_t, not just as wide, because the backend passes the
// address of a std::uint32_t where a UInt32 pointer is expected.
typedef std::uint32_t UInt32;
typedef std::int32_t SInt32;
typedef std::uint64_t UInt64;
typedef double Float64;
// 64 bits wide on LP64, which is why the backend clamps the destination count before narrowing it
// to 32.
typedef unsigned long ItemCount;
typedef unsigned long ByteCount;

// CoreFoundation
typedef long CFIndex;
typedef UInt32 CFStringEncoding;
// A plain const void pointer, so a CFStringRef converts to it without a cast when it is released.
typedef const void* CFTypeRef;
// The struct is never defined here: the reference is an opaque handle and can only be passed
// around.
typedef const struct __CFString* CFStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;
enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };

CFIndex CFStringGetLength(CFStringRef theString);
// Gives a worst case without room for the terminating zero, and kCFNotFound (-1) when the size
// would not fit a CFIndex.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// bufferSize includes the terminating zero. The result is false when the text does not fit or
// cannot be converted.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
// The caller owns the returned reference and must release it; the result is null when the bytes
// are not valid in the given encoding.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
void CFRelease(CFTypeRef cf);
SInt32 CFRunLoopRunInMode(CFStringRef mode, double seconds, Boolean returnAfterSourceHandled);
// A data symbol. `extern` keeps its linkage external, where a const at namespace scope would
// otherwise be private to each source file.
extern const CFStringRef kCFRunLoopDefaultMode;

// CoreAudio
typedef UInt32 AudioObjectID;
// Three 32-bit fields, 12 bytes without padding. The backend casts the address of platform.h's
// record to this one.
struct AudioObjectPropertyAddress {
  UInt32 mSelector;
  UInt32 mScope;
  UInt32 mElement;
};
// The two 32-bit fields fill the first 8 bytes, so the pointer sits at offset 8 without a gap and
// the record takes 16.
struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};
// The pointer inside AudioBuffer forces 8-byte alignment, so 4 bytes of padding follow the count
// and mBuffers starts at 8.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  // The first of mNumberBuffers entries, not the limit. Two buffers take 8 + 2 * 16 = 40 bytes
  // against a sizeof of 24, so allocate by the reported data size.
  AudioBuffer mBuffers[1];
};
// One double and eight 32-bit fields make 40 bytes without padding.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  // For non-interleaved PCM this counts one channel only: 32-bit stereo has 4 bytes per frame that
  // way and 8 when interleaved.
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
// Two 16-bit fields, three of 32 bits and four more of 16 make 24 bytes, aligned to 4. Widening
// one of the short fields would shift what follows it in AudioTimeStamp too.
struct SMPTETime {
  std::int16_t mSubframes;
  std::int16_t mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  std::int16_t mHours;
  std::int16_t mMinutes;
  std::int16_t mSeconds;
  std::int16_t mFrames;
};
// Four 8-byte fields put mSMPTETime at 32, and its 24 bytes put mFlags at 56; the whole is 64
// bytes.
struct AudioTimeStamp {
  Float64 mSampleTime;
  // Counted in the host clock's ticks, which are not nanoseconds on every Mac.
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  // Tells which of the times above are filled in, one bit for each; a field whose bit is clear
  // holds nothing usable.
  UInt32 mFlags;
  UInt32 mReserved;
};

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
// ioDataSize is read as the capacity of outData and then overwritten with the size delivered, so
// it must be set again before it is reused.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData);

// AudioToolbox: the output unit
typedef struct OpaqueAudioComponent* AudioComponent;
typedef struct ComponentInstanceRecord* AudioComponentInstance;
// The same type as AudioComponentInstance, which lets the backend hand a new instance out as a
// unit.
typedef AudioComponentInstance AudioUnit;
typedef UInt32 AudioUnitPropertyID;
typedef UInt32 AudioUnitScope;
typedef UInt32 AudioUnitElement;
typedef UInt32 AudioUnitRenderActionFlags;
// Serves as a search pattern: a zero type, subtype or manufacturer matches anything, and
// componentFlags counts only where componentFlagsMask has bits set.
struct AudioComponentDescription {
  UInt32 componentType;
  UInt32 componentSubType;
  UInt32 componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
};
// inRefCon is the pointer registered beside the callback. The call comes on the audio I/O thread,
// so whatever it points to must stay alive while the unit runs.
typedef OSStatus (*AURenderCallback)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                     UInt32 inNumberFrames, AudioBufferList* ioData);
// Two pointers, 16 bytes. It reaches AudioUnitSetProperty as untyped data, so the compiler cannot
// notice a wrong layout there.
struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};

// Passing the previous result continues the search after it, and null starts from the beginning.
AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription* inDesc);
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
// The property decides what inData must point to, and inDataSize must be the size of that record.
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
// Has to succeed before the unit is started.
OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioOutputUnitStart(AudioUnit ci);
OSStatus AudioOutputUnitStop(AudioUnit ci);

// CoreMIDI
typedef UInt32 MIDIObjectRef;
// The MIDI references share one 32-bit integer type. An endpoint can therefore be passed where an
// object is wanted, but the compiler will not catch a client and a port given in the wrong order.
typedef MIDIObjectRef MIDIClientRef;
typedef MIDIObjectRef MIDIPortRef;
typedef MIDIObjectRef MIDIEndpointRef;
// Host clock ticks; zero means now, which is what Sender puts into its packets.
typedef UInt64 MIDITimeStamp;
// Left incomplete: only a pointer to it appears, in a callback type for which the backend passes
// null.
struct MIDINotification;
typedef void (*MIDINotifyProc)(const MIDINotification* message, void* refCon);
#pragma pack(push, 4)
// timeStamp is at 0, length at 8 and data at 10, which ends at 266 and rounds up to 268 under the
// 4-byte packing. With natural alignment the size would be 272.
struct MIDIPacket {
  MIDITimeStamp timeStamp;
  std::uint16_t length;
  // `length` says how many of these bytes count; the rest carry no data.
  Byte data[256];
};
// The packing puts the first packet at offset 4, where natural alignment would put it at 8. Its
// data therefore starts at 4 + 10 = 14, the header size that Sender clears.
struct MIDIPacketList {
  UInt32 numPackets;
  MIDIPacket packet[1];
};
#pragma pack(pop)

// A null notifyProc is allowed and means that the client gets no notifications.
OSStatus MIDIClientCreate(CFStringRef name, MIDINotifyProc notifyProc, void* notifyRefCon,
                          MIDIClientRef* outClient);
OSStatus MIDIOutputPortCreate(MIDIClientRef client, CFStringRef portName, MIDIPortRef* outPort);
ItemCount MIDIGetNumberOfDestinations(void);
// The index starts at 0. The result is 0 when there is no such destination, which can happen if
// one goes away after the count was read.
MIDIEndpointRef MIDIGetDestination(ItemCount destIndex0);
// On success the caller owns the string and has to release it, as takeText does.
OSStatus MIDIObjectGetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef* str);
OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef obj, CFStringRef propertyID, SInt32* outValue);
OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef dest, const MIDIPacketList* pktlist);
extern const CFStringRef kMIDIPropertyDisplayName;
extern const CFStringRef kMIDIPropertyOffline;

}  // extern "C"

#endif

// Our records are the frameworks' records: the backend hands them over by address.
namespace clockpipe::platform::coreaudio::layout {

// Compares place and width, not type: an integer and a float of the same size at the same offset
// would pass.
#define CLOCKPIPE_SAME_MEMBER(type, member)                                     \
  static_assert(offsetof(platform::type, member) == offsetof(::type, member) && \
                    sizeof(platform::type::member) == sizeof(::type::member),   \
                #type "::" #member " differs from the framework's")
// Catches what the member checks cannot, such as an extra member at the end or a different
// alignment.
#define CLOCKPIPE_SAME_RECORD(type)                                                           \
  static_assert(                                                                              \
      sizeof(platform::type) == sizeof(::type) && alignof(platform::type) == alignof(::type), \
      #type " differs from the framework's")

// The casts in the backend compile whether or not the layouts agree, so a record newly passed by
// address needs its own lines here.
CLOCKPIPE_SAME_RECORD(AudioObjectPropertyAddress);
CLOCKPIPE_SAME_MEMBER(AudioObjectPropertyAddress, mSelector);
CLOCKPIPE_SAME_MEMBER(AudioObjectPropertyAddress, mScope);
CLOCKPIPE_SAME_MEMBER(AudioObjectPropertyAddress, mElement);

CLOCKPIPE_SAME_RECORD(AudioBuffer);
CLOCKPIPE_SAME_MEMBER(AudioBuffer, mNumberChannels);
CLOCKPIPE_SAME_MEMBER(AudioBuffer, mDataByteSize);
CLOCKPIPE_SAME_MEMBER(AudioBuffer, mData);

CLOCKPIPE_SAME_RECORD(AudioBufferList);
CLOCKPIPE_SAME_MEMBER(AudioBufferList, mNumberBuffers);
// Covers the first entry only; later ones follow at the stride fixed by the AudioBuffer checks
// above.
CLOCKPIPE_SAME_MEMBER(AudioBufferList, mBuffers);

CLOCKPIPE_SAME_RECORD(AudioStreamBasicDescription);
CLOCKPIPE_SAME_MEMBER(AudioStreamBasicDescription, mSampleRate);
CLOCKPIPE_SAME_MEMBER(AudioStreamBasicDescription, mFormatID);
CLOCKPIPE_SAME_MEMBER(AudioStreamBasicDescription, mFormatFlags);
CLOCKPIPE_SAME_MEMBER(AudioStreamBasicDescription, mBytesPerPacket);
CLOCKPIPE_SAME_MEMBER(AudioStreamBasicDescription, mFramesPerPacket);
CLOCKPIPE_SAME_MEMBER(AudioStreamBasicDescription, mBytesPerFrame);
CLOCKPIPE_SAME_MEMBER(AudioStreamBasicDescription, mChannelsPerFrame);
CLOCKPIPE_SAME_MEMBER(AudioStreamBasicDescription, mBitsPerChannel);
CLOCKPIPE_SAME_MEMBER(AudioStreamBasicDescription, mReserved);

CLOCKPIPE_SAME_RECORD(AudioComponentDescription);
CLOCKPIPE_SAME_MEMBER(AudioComponentDescription, componentType);
CLOCKPIPE_SAME_MEMBER(AudioComponentDescription, componentSubType);
CLOCKPIPE_SAME_MEMBER(AudioComponentDescription, componentManufacturer);
CLOCKPIPE_SAME_MEMBER(AudioComponentDescription, componentFlags);
CLOCKPIPE_SAME_MEMBER(AudioComponentDescription, componentFlagsMask);

CLOCKPIPE_SAME_RECORD(AURenderCallbackStruct);
// This compares only the pointer's size and place; the signature has its own assertion further
// down.
CLOCKPIPE_SAME_MEMBER(AURenderCallbackStruct, inputProc);
CLOCKPIPE_SAME_MEMBER(AURenderCallbackStruct, inputProcRefCon);

// Checked on its own because AudioTimeStamp embeds it, and the member check there sees just one
// block of 24 bytes.
CLOCKPIPE_SAME_RECORD(SMPTETime);
CLOCKPIPE_SAME_MEMBER(SMPTETime, mSubframes);
CLOCKPIPE_SAME_MEMBER(SMPTETime, mSubframeDivisor);
CLOCKPIPE_SAME_MEMBER(SMPTETime, mCounter);
CLOCKPIPE_SAME_MEMBER(SMPTETime, mType);
CLOCKPIPE_SAME_MEMBER(SMPTETime, mFlags);
CLOCKPIPE_SAME_MEMBER(SMPTETime, mHours);
CLOCKPIPE_SAME_MEMBER(SMPTETime, mMinutes);
CLOCKPIPE_SAME_MEMBER(SMPTETime, mSeconds);
CLOCKPIPE_SAME_MEMBER(SMPTETime, mFrames);

CLOCKPIPE_SAME_RECORD(AudioTimeStamp);
CLOCKPIPE_SAME_MEMBER(AudioTimeStamp, mSampleTime);
CLOCKPIPE_SAME_MEMBER(AudioTimeStamp, mHostTime);
CLOCKPIPE_SAME_MEMBER(AudioTimeStamp, mRateScalar);
CLOCKPIPE_SAME_MEMBER(AudioTimeStamp, mWordClockTime);
CLOCKPIPE_SAME_MEMBER(AudioTimeStamp, mSMPTETime);
CLOCKPIPE_SAME_MEMBER(AudioTimeStamp, mFlags);
CLOCKPIPE_SAME_MEMBER(AudioTimeStamp, mReserved);

// The size is what reveals lost packing here: the three member offsets stay 0, 8 and 10 either
// way, but 268 would become 272.
CLOCKPIPE_SAME_RECORD(MIDIPacket);
CLOCKPIPE_SAME_MEMBER(MIDIPacket, timeStamp);
CLOCKPIPE_SAME_MEMBER(MIDIPacket, length);
CLOCKPIPE_SAME_MEMBER(MIDIPacket, data);

CLOCKPIPE_SAME_RECORD(MIDIPacketList);
CLOCKPIPE_SAME_MEMBER(MIDIPacketList, numPackets);
// Fails if the list is not packed, since the packet would then move from offset 4 to 8.
CLOCKPIPE_SAME_MEMBER(MIDIPacketList, packet);

#undef CLOCKPIPE_SAME_MEMBER
#undef CLOCKPIPE_SAME_RECORD

// The render callback is handed to the unit as it is, so its type must be the framework's.
static_assert(
    std::is_same_v<platform::AURenderCallback,
                   OSStatus (*)(void*, std::uint32_t*, const platform::AudioTimeStamp*,
                                std::uint32_t, std::uint32_t, platform::AudioBufferList*)>);
// These values cross one by one, not inside a record, so equal width is what is asked of them.
static_assert(sizeof(platform::OSStatus) == sizeof(::OSStatus));
static_assert(sizeof(platform::AudioObjectID) == sizeof(::AudioObjectID));
static_assert(sizeof(platform::MIDIObjectRef) == sizeof(::MIDIObjectRef));
static_assert(sizeof(platform::MIDITimeStamp) == sizeof(::MIDITimeStamp));

#if !defined(CLOCKPIPE_COREAUDIO_OWN_DECLARATIONS)
// Our constants are the frameworks' constants.
#define CLOCKPIPE_SAME_VALUE(name) \
  static_assert(std::int64_t(::name) == std::int64_t(platform::name), #name " differs")
// Both sides are widened to 64 bits first, so an unsigned 4294967295 and a signed -1 count as
// different though their 32 bits agree. The own declarations define no such constants, hence the
// SDK-only condition.
CLOCKPIPE_SAME_VALUE(noErr);
CLOCKPIPE_SAME_VALUE(kAudioHardwareUnspecifiedError);
CLOCKPIPE_SAME_VALUE(kAudioHardwareUnknownPropertyError);
CLOCKPIPE_SAME_VALUE(kAudioHardwareBadObjectError);
CLOCKPIPE_SAME_VALUE(kAudioHardwareBadPropertySizeError);
CLOCKPIPE_SAME_VALUE(kAudioHardwareBadDeviceError);
CLOCKPIPE_SAME_VALUE(kAudioUnitErr_InvalidProperty);
CLOCKPIPE_SAME_VALUE(kAudioUnitErr_FormatNotSupported);
CLOCKPIPE_SAME_VALUE(kAudioUnitErr_Uninitialized);
CLOCKPIPE_SAME_VALUE(kAudio_ParamError);
CLOCKPIPE_SAME_VALUE(kMIDIInvalidClient);
CLOCKPIPE_SAME_VALUE(kMIDIInvalidPort);
CLOCKPIPE_SAME_VALUE(kMIDIUnknownProperty);
CLOCKPIPE_SAME_VALUE(kMIDIMessageSendErr);
CLOCKPIPE_SAME_VALUE(kMIDIServerStartErr);
CLOCKPIPE_SAME_VALUE(kMIDIObjectNotFound);
CLOCKPIPE_SAME_VALUE(kAudioObjectUnknown);
CLOCKPIPE_SAME_VALUE(kAudioObjectSystemObject);
CLOCKPIPE_SAME_VALUE(kAudioObjectPropertyScopeGlobal);
CLOCKPIPE_SAME_VALUE(kAudioObjectPropertyScopeInput);
CLOCKPIPE_SAME_VALUE(kAudioObjectPropertyScopeOutput);
// Selectors go to the framework unchanged inside the address record, so a differing value would
// ask for another property.
CLOCKPIPE_SAME_VALUE(kAudioHardwarePropertyDevices);
CLOCKPIPE_SAME_VALUE(kAudioHardwarePropertyDefaultOutputDevice);
CLOCKPIPE_SAME_VALUE(kAudioDevicePropertyStreamConfiguration);
CLOCKPIPE_SAME_VALUE(kAudioObjectPropertyName);
CLOCKPIPE_SAME_VALUE(kAudioDevicePropertyNominalSampleRate);
CLOCKPIPE_SAME_VALUE(kAudioDevicePropertyTransportType);
CLOCKPIPE_SAME_VALUE(kAudioDevicePropertyLatency);
CLOCKPIPE_SAME_VALUE(kAudioDevicePropertySafetyOffset);
CLOCKPIPE_SAME_VALUE(kAudioDevicePropertyBufferFrameSize);
CLOCKPIPE_SAME_VALUE(kAudioDevicePropertyStreams);
CLOCKPIPE_SAME_VALUE(kAudioStreamPropertyLatency);
CLOCKPIPE_SAME_VALUE(kAudioDevicePropertyDeviceIsAlive);
// Transport types travel the other way: the framework reports them and the program compares them
// with its own constants.
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeBuiltIn);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeAggregate);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeAutoAggregate);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeVirtual);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypePCI);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeUSB);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeFireWire);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeBluetooth);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeBluetoothLE);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeHDMI);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeDisplayPort);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeAirPlay);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeAVB);
CLOCKPIPE_SAME_VALUE(kAudioDeviceTransportTypeThunderbolt);
CLOCKPIPE_SAME_VALUE(kAudioUnitType_Output);
CLOCKPIPE_SAME_VALUE(kAudioUnitSubType_HALOutput);
CLOCKPIPE_SAME_VALUE(kAudioUnitManufacturer_Apple);
CLOCKPIPE_SAME_VALUE(kAudioUnitProperty_StreamFormat);
CLOCKPIPE_SAME_VALUE(kAudioUnitProperty_SetRenderCallback);
CLOCKPIPE_SAME_VALUE(kAudioOutputUnitProperty_CurrentDevice);
CLOCKPIPE_SAME_VALUE(kAudioUnitScope_Global);
CLOCKPIPE_SAME_VALUE(kAudioUnitScope_Input);
CLOCKPIPE_SAME_VALUE(kAudioFormatLinearPCM);
// Format flags are single bits combined in mFormatFlags.
CLOCKPIPE_SAME_VALUE(kAudioFormatFlagIsFloat);
CLOCKPIPE_SAME_VALUE(kAudioFormatFlagIsPacked);
CLOCKPIPE_SAME_VALUE(kAudioFormatFlagIsNonInterleaved);
// These are the bits of AudioTimeStamp's mFlags; a mismatch would make a render callback trust a
// time that was not filled in.
CLOCKPIPE_SAME_VALUE(kAudioTimeStampSampleTimeValid);
CLOCKPIPE_SAME_VALUE(kAudioTimeStampHostTimeValid);
CLOCKPIPE_SAME_VALUE(kAudioTimeStampRateScalarValid);
CLOCKPIPE_SAME_VALUE(kAudioTimeStampWordClockTimeValid);
CLOCKPIPE_SAME_VALUE(kAudioTimeStampSMPTETimeValid);
#undef CLOCKPIPE_SAME_VALUE
#endif

}  // namespace clockpipe::platform::coreaudio::layout
