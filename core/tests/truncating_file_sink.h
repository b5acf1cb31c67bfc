// A sink that creates or truncates a file and writes it in place, for tests
// and benchmarks that need a plain output file. The module itself only ever
// replaces a file whole (replace_file_sink).
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>

#include "io/file_sink.h"

namespace quarrix {

// Creates or truncates `path`, mode 0666 before the umask.
inline IoResult<std::unique_ptr<ByteSink>> create_file_sink(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno);
    return std::unique_ptr<ByteSink>(std::make_unique<FileSink>(fd));
}

}  // namespace quarrix
