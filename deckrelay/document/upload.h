// The track file upload's own rules: which files may go, and the target they go to. The upload
// thread that sends them belongs to the plug-in object (plugin/send_file.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace deckrelay {

constexpr std::int64_t max_upload_bytes = 419430400;  // 400 MiB

// The size of the file at `path` if it may be uploaded: a regular file (symbolic links
// followed) of 1 to max_upload_bytes bytes. 0 for anything else, a path with a NUL inside
// among them. Paths are UTF-8 (UTF-16 to the system on Windows, as for open_track).
std::int64_t upload_size(const std::string& path);

// The file at `path` opened for reading its bytes as they are ("rb"), or null. Paths are UTF-8;
// on Windows the file is opened by the UTF-16 form of the path, so that any name the host
// hands over is found, whatever the system's code page.
std::FILE* open_track(const std::string& path);

// The path as it goes into "/traktor/file?path=": ASCII letters, digits and "-._~/" stay,
// every other byte becomes "%XX" with upper-case hex digits.
std::string percent_encode(const std::string& path);

// "/traktor/file?path=" and the encoded path.
std::string upload_target(const std::string& path);

}  // namespace deckrelay
