// One blocking HTTP/1.1 exchange with the application's server over a fresh connection.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace deckrelay {

// Connects (500 ms limit), sends the head and then either `body` or `file_length` bytes
// streamed from `file`, collects the reply until the peer closes (2 s per blocked send or
// receive, about 1 MiB at most) and returns its status code, or 0 when there is none.
// While connected the socket stands in `slot`, so that another thread can shut it down;
// `running` false stops a file body before its next piece. `content_type` null sends neither
// Content-Type nor Content-Length. `response`, when given, receives the reply body.
std::int32_t http(const sockaddr_in& addr, const std::string& host, const char* method,
                  const std::string& path, const char* content_type, const std::string& body,
                  std::FILE* file, std::int64_t file_length, std::string* response,
                  std::atomic<std::int32_t>& slot, const std::atomic<bool>& running);

}  // namespace deckrelay
