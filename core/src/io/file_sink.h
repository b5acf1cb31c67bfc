// A byte sink over a file created or truncated for writing.
#pragma once

#include <memory>
#include <string>

#include "io/byte_source.h"

namespace quarrix {

class FileSink final : public ByteSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Takes all n bytes or fails; on failure an unknown prefix may be written.
    IoResult<Unit> write(const std::uint8_t* data, std::size_t n) override;
    // Nothing is held in user space, so there is nothing to push.
    IoResult<Unit> flush() override;

    // One write(2) call: how many bytes it took, or the error.
    IoResult<std::size_t> write_some(const std::uint8_t* data, std::size_t n);

private:
    int fd_;
};

// Creates or truncates `path`, mode 0666 before the umask.
IoResult<std::unique_ptr<ByteSink>> create_file_sink(const std::string& path);

}  // namespace quarrix
