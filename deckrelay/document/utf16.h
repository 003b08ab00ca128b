// Windows takes file names and host names as UTF-16, while the host hands the plug-in UTF-8
// (file paths) and the setting is kept as UTF-8 (the multicast-DNS name). Text that is not
// valid UTF-8 names nothing: it is refused, never guessed at.
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <climits>
#include <optional>
#include <string>

namespace deckrelay {

inline std::optional<std::wstring> utf16_of(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int bytes = static_cast<int>(utf8.size());
  const int units =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes, nullptr, 0);
  if (units <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes, out.data(), units) !=
      units) {
    return std::nullopt;
  }
  return out;
}

}  // namespace deckrelay

#endif
