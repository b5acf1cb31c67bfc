// Byte sinks over files: one written in place, or a temporary file that
// replaces its target whole once the output is finished.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "io/byte_source.h"

namespace quarrix {

class FileSink final : public ByteSink {
public:
    // Writes `fd` in place.
    explicit FileSink(int fd) : fd_(fd) {}
    // Writes the temporary file `temp`, which finish() renames over `target`.
    FileSink(int fd, std::string temp, std::string target)
        : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
    // Closes the file; a temporary file that was not finished is removed.
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Takes all n bytes or fails; on failure an unknown prefix may be written.
    IoResult<Unit> write(const std::uint8_t* data, std::size_t n) override;
    // Nothing is held in user space, so there is nothing to push.
    IoResult<Unit> flush() override;
    // Closes the file and, for a temporary one, renames it over the target.
    IoResult<Unit> finish() override;

    // One write(2) call: how many bytes it took, or the error.
    IoResult<std::size_t> write_some(const std::uint8_t* data, std::size_t n);

    // The first failure of the file itself (write, close, rename), if any.
    const std::optional<IoError>& failure() const { return failure_; }

private:
    IoResult<Unit> failed(IoError e);

    int fd_;
    std::string temp_;  // empty when writing in place
    std::string target_;
    bool finished_ = false;
    std::optional<IoError> failure_;
};

// Creates or truncates `path`, mode 0666 before the umask.
IoResult<std::unique_ptr<ByteSink>> create_file_sink(const std::string& path);

// A sink whose output replaces the file at `path` only once finished. A
// regular file or a path that does not exist yet is written as a temporary
// file in the same folder (mode 0666 before the umask) and renamed over it;
// a symbolic link keeps the link and has the file it points to replaced.
// An existing file of another kind (a device, a FIFO) is written in place.
IoResult<std::unique_ptr<FileSink>> replace_file_sink(const std::string& path);

}  // namespace quarrix
