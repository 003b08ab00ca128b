// How a backend hands a property's value to the caller's buffer, the way the frameworks do:
// a fixed-size value only when the buffer holds it, a variable-size one cut to the buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace clockpipe::platform {

template <typename T>
OSStatus answer(const T& value, std::uint32_t& ioDataSize, void* outData) {
  if (ioDataSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(outData, &value, sizeof(T));
  ioDataSize = sizeof(T);
  return noErr;
}

inline OSStatus answerBytes(const void* bytes, std::uint32_t size, std::uint32_t& ioDataSize,
                            void* outData) {
  const std::uint32_t n = std::min(ioDataSize, size);
  if (n > 0) std::memcpy(outData, bytes, n);
  ioDataSize = n;
  return noErr;
}

// The answer to one property read, for a backend that writes its properties once, in one
// table that answers both getPropertyDataSize and getPropertyData, so that a size and the
// data it sizes cannot tell different stories. Asked for the size, the answer records the
// value's size; asked for the data, it hands the value over as `answer` and `answerBytes` do.
class PropertyAnswer {
 public:
  // For getPropertyDataSize.
  explicit PropertyAnswer(std::uint32_t& outDataSize) : size_(outDataSize), out_(nullptr) {}
  // For getPropertyData.
  PropertyAnswer(std::uint32_t& ioDataSize, void* outData) : size_(ioDataSize), out_(outData) {}

  bool sizeOnly() const { return out_ == nullptr; }

  // A fixed-size value.
  template <typename T>
  OSStatus value(const T& v) {
    if (sizeOnly()) {
      size_ = sizeof(T);
      return noErr;
    }
    return answer(v, size_, out_);
  }

  // A variable-size value of `size` bytes.
  OSStatus bytes(const void* data, std::uint32_t size) {
    if (sizeOnly()) {
      size_ = size;
      return noErr;
    }
    return answerBytes(data, size, size_, out_);
  }

  // A variable-size value with nothing in it.
  OSStatus none() {
    size_ = 0;
    return noErr;
  }

  // A text property: read as a text reference of 8 bytes on macOS, so that is its size; its
  // value comes through getPropertyText, never as data.
  OSStatus text() {
    if (sizeOnly()) {
      size_ = 8;
      return noErr;
    }
    return kAudioHardwareUnknownPropertyError;
  }

 private:
  std::uint32_t& size_;
  void* out_;
};

// An audio system whose properties are that one table: `property` answers both reads.
class PropertyTableAudio : public AudioSystem {
 public:
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t& outDataSize) final {
    PropertyAnswer out(outDataSize);
    return property(object, address, out);
  }

  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t& ioDataSize, void* outData) final {
    PropertyAnswer out(ioDataSize, outData);
    return property(object, address, out);
  }

 protected:
  virtual OSStatus property(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            PropertyAnswer& out) = 0;
};

}  // namespace clockpipe::platform
