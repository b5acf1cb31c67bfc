// Checks of an existing file that a save writes into in place: that it is
// still the file examined, and that the write leaves it the mode it had.
#pragma once

#include <string>
#include <sys/stat.h>

#include "io/byte_source.h"

namespace quarrix {

// Opens `target` for writing, provided it is still the file `examined`
// describes: a name swapped in between (a shared folder) must receive
// nothing (ESTALE). A final symbolic link is not followed; nothing is
// created or truncated.
IoResult<int> open_examined(const std::string& target, int flags, const struct stat& examined);

// EPERM when a write by this process into the file `st` would clear
// set-id bits that it could not set again: the file would be changed
// whether the save succeeds or not.
IoResult<Unit> set_id_bits_would_stay(const struct stat& st);

}  // namespace quarrix
