// Reading and writing a descriptor the way every part of the program must: a call that a
// signal interrupts is made again, and a descriptor that was handed over non-blocking is
// waited on as a blocking one would be, so that neither is ever taken for the end of the
// input or a reader that has gone. Neither call allocates, and a blocking descriptor (a
// terminal) is never polled, so nothing spins where poll can't watch.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace clockpipe::platform {

// What `fd` has now, at most `size` bytes, waiting for some when there is none yet: the byte
// count, 0 at the end of the input (a writer that hung up counts once what it left is read),
// or -1 on an error, errno saying which.
ssize_t readSome(int fd, void* into, std::size_t size);

// All of `data` to `fd`, waiting while a non-blocking descriptor is full. False when it could
// not all be written (the reader has gone, or another error), errno saying why.
bool writeAll(int fd, std::string_view data);

}  // namespace clockpipe::platform
