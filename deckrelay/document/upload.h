// The track file upload: the checks of Bridge::send_file and the path encoding.
#pragma once

#include <cstdint>
#include <string>

namespace deckrelay {

constexpr std::int64_t max_upload_bytes = 419430400;  // 400 MiB

// The path as it goes into "/traktor/file?path=": ASCII letters, digits and "-._~/" stay,
// every other byte becomes "%XX" with upper-case hex digits.
std::string percent_encode(const std::string& path);

}  // namespace deckrelay
