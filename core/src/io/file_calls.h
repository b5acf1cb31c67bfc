// File calls that a signal may interrupt, retried until they are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "io/byte_source.h"

namespace quarrix {

// open(2), again after EINTR: the descriptor, or -1 with errno set.
int open_retrying(const std::string& path, int flags, mode_t mode = 0);

// Writes all n bytes at `at`, or fails.
IoResult<Unit> pwrite_all(int fd, const std::uint8_t* data, std::size_t n, off_t at);

}  // namespace quarrix
