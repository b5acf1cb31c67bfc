// File calls that a signal may interrupt. As the host's own calls do, they
// hand the signal to the host (its poll runs the handlers): a handler that
// returns lets the call go on, one that asks to stop (Ctrl-C) ends it with
// EINTR. Without a host, they go on until they are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "io/byte_source.h"

namespace quarrix {

// open(2), again after EINTR: the descriptor, or -1 with errno set.
int open_retrying(const std::string& path, int flags, mode_t mode = 0);

// Writes all n bytes at the file offset, or fails.
IoResult<Unit> write_all(int fd, const std::uint8_t* data, std::size_t n);

// Writes all n bytes at `at`, or fails.
IoResult<Unit> pwrite_all(int fd, const std::uint8_t* data, std::size_t n, off_t at);

}  // namespace quarrix
