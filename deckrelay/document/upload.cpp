#include "document/upload.h"

#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include "document/utf16.h"
#endif

namespace deckrelay {

namespace {

// Only ASCII counts: the host may run under any locale, and the application decodes bytes.
bool stays_unencoded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

}  // namespace

std::int64_t upload_size(const std::string& path) {
  // A NUL inside the text would make the file opened differently from the one named in the
  // request; such a path names no file.
  if (path.find('\0') != std::string::npos) return 0;
#if defined(_WIN32)
  const auto name = utf16_of(path);
  struct _stat64 status {};
  if (!name || ::_wstat64(name->c_str(), &status) != 0) return 0;
#else
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
#endif
  if (!S_ISREG(status.st_mode) || status.st_size < 1 || status.st_size > max_upload_bytes) {
    return 0;
  }
  return static_cast<std::int64_t>(status.st_size);
}

std::FILE* open_track(const std::string& path) {
  if (path.find('\0') != std::string::npos) return nullptr;
#if defined(_WIN32)
  const auto name = utf16_of(path);
  return name ? ::_wfopen(name->c_str(), L"rb") : nullptr;
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

std::string percent_encode(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() * 3);
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (stays_unencoded(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string upload_target(const std::string& path) {
  return "/traktor/file?path=" + percent_encode(path);
}

}  // namespace deckrelay
