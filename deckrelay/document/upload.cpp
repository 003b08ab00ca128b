#include "document/upload.h"

#include <sys/stat.h>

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
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 ||
      status.st_size > max_upload_bytes) {
    return 0;
  }
  return static_cast<std::int64_t>(status.st_size);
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
