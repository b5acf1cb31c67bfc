// A byte source over a file opened for reading.
#pragma once

#include <memory>
#include <string>

#include "io/byte_source.h"

namespace quarrix {

class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

private:
    int fd_;
};

// Opens `path` read-only; a directory is refused with EISDIR.
IoResult<std::unique_ptr<ByteSource>> open_file_source(const std::string& path);

}  // namespace quarrix
