// Room for a copy made in place: decided, and where the file system allows
// it reserved, before any byte of the file changes.
#pragma once

#include <sys/types.h>

#include "io/byte_source.h"

namespace quarrix {

// Makes sure that `length` bytes fit in the file `fd` before any of its
// bytes change: every block below `length` is reserved, holes included.
// On a file system that writes every changed block to a new place, the
// whole length needs new room, which must be plainly free. On failure the
// file keeps its bytes and its length, and what was reserved is given back.
IoResult<Unit> make_room(int fd, off_t length);

}  // namespace quarrix
