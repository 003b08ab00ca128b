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

}  // namespace clockpipe::platform
