// Byte sinks over files: one written in place, or one whose output replaces
// its target whole once it is finished.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "io/byte_source.h"

namespace quarrix {

class FileSink final : public ByteSink {
public:
    // How finish() puts the finished output where it belongs.
    enum class Ending {
        InPlace,     // fd is the target itself: close it (a regular file synced first)
        Rename,      // fd is the named temporary file `temp`: close it, rename it over `target`
        LinkRename,  // fd is unnamed, in the target's folder: name it, close it, rename it over `target`
        CopyInto,    // fd is unnamed, elsewhere; `target_fd` is the target: copy into it in place
    };

    // Writes `fd` in place.
    explicit FileSink(int fd) : fd_(fd) {}
    // `mode`: the permission bits, set-id bits included, that the finished
    // file must have when it replaces a file.
    FileSink(int fd, Ending ending, std::string temp, std::string target, std::optional<mode_t> mode,
             int target_fd = -1)
        : fd_(fd), ending_(ending), temp_(std::move(temp)), target_(std::move(target)), mode_(mode),
          target_fd_(target_fd) {}
    // Closes the files; a temporary file that was not finished is removed and
    // the target is left as it was.
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Takes all n bytes or fails; on failure an unknown prefix may be written.
    // A write that waits (a full pipe) answers the host's interrupt.
    IoResult<Unit> write(const std::uint8_t* data, std::size_t n) override;
    // Nothing is held in user space, so there is nothing to push.
    IoResult<Unit> flush() override;
    // Closes the file and puts the output in place (see Ending).
    IoResult<Unit> finish() override;
    // The output will never be whole: from now on nothing is written and
    // finish() fails. A target written in place keeps only what it took
    // before, without the end (a gzip trailer) that would make it look whole.
    void abandon() { abandoned_ = true; }

    // The first failure of the file itself (write, close, rename, copy), if any.
    const std::optional<IoError>& failure() const { return failure_; }

private:
    IoResult<Unit> failed(IoError e);
    IoResult<Unit> link_and_rename();
    IoResult<Unit> copy_into_target();
    // Sets the permission bits of `fd` to `mode_` again, if they changed.
    IoResult<Unit> restore_mode(int fd);
    // Renames the closed `temp` over the target, or removes it and fails
    // with the close's error or the rename's.
    IoResult<Unit> rename_over_target(const std::string& temp, bool closed, int close_errno);

    int fd_;
    Ending ending_ = Ending::InPlace;
    std::string temp_;  // the named temporary file (Rename)
    std::string target_;
    std::optional<mode_t> mode_;
    int target_fd_ = -1;  // CopyInto only
    bool finished_ = false;
    bool abandoned_ = false;
    std::optional<IoError> failure_;
};

// A sink whose output replaces the file at `path` only once finished.
// - A regular file, or a path that does not exist yet, is written as a
//   temporary file in the same folder and renamed over it. The temporary
//   file is unnamed until it is complete where the file system allows it.
//   It takes the old file's permission bits, owner and group (those the
//   process may set); a new file gets 0666 less the umask.
// - An existing regular file with more than one hard link, or in a folder
//   that refuses the temporary file, is written whole to an unnamed file in
//   the system's temporary folder (TMPDIR, else /tmp) and then copied into
//   the target in place, so it stays the same file. The copy starts only
//   once the whole output is sure to fit (a failed reservation is given
//   back, and the mode it had when opened stays); where writes go to new
//   blocks (btrfs), that takes free room for all of it and a margin. A copy
//   cut short midway (a kill, a failing disk) leaves old and new bytes
//   mixed. A target whose set-id bits the copy would clear for good
//   (another user's, or one whose owner our user namespace does not map)
//   is refused with EPERM.
// - A file put at the path after it was looked at (a shared folder) is
//   neither opened nor written: ESTALE.
// - Once finish() succeeds the output is on disk: the new file is synced
//   before it takes the target's name and the folder after the rename; a
//   copy syncs the target. A sync that fails fails the save, before the
//   rename where there is one (the old file stays).
// - A symbolic link keeps the link and has the file it points to replaced.
// - An existing file of another kind (a device, a FIFO) is written in place,
//   and not synced. An open that waits for a FIFO's reader answers the
//   host's interrupt (file_calls.h).
IoResult<std::unique_ptr<FileSink>> replace_file_sink(const std::string& path);

}  // namespace quarrix
