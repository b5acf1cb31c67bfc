// Checks of an existing file that a save writes into in place: that it is
// still the file examined, and that the write leaves it the mode it had.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "io/byte_source.h"

namespace quarrix {

// A file opened once it proved to be the one examined, and what it is now:
// its owner may have changed its mode since the look.
struct OpenedTarget {
    int fd;
    struct stat now;
};

// Opens `target` with `flags`, provided it is still the file `examined`
// describes: a name swapped in between (a shared folder) is refused with
// ESTALE, and is neither written nor opened (a FIFO's open would wait, a
// device's would act). On overlayfs the open may copy the file up from a
// lower layer, a new file that takes its name: that one is the file then.
// A final symbolic link is not followed; nothing is created or truncated.
// An open that waits (a FIFO without a reader) answers the host's interrupt
// (file_calls.h).
IoResult<OpenedTarget> open_examined(const std::string& target, int flags, const struct stat& examined);

// EPERM when a write by this process into the file `st` would clear
// set-id bits that it could not set again: the file would be changed
// whether the save succeeds or not.
IoResult<Unit> set_id_bits_would_stay(const struct stat& st);

// Whether a user namespace whose /proc/self/uid_map (or gid_map) reads
// `map` ("inside outside count" lines) maps the id that a file shows as
// `id`. A file whose owner has no mapping shows `overflow` instead.
bool id_is_mapped(std::string_view map, unsigned long id, unsigned long overflow);

}  // namespace quarrix
