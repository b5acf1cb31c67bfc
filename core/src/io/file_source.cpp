#include "io/file_source.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quarrix {

FileSource::~FileSource() { ::close(fd_); }

IoResult<std::size_t> FileSource::read(std::uint8_t* buf, std::size_t n) {
    for (;;) {
        ssize_t k = ::read(fd_, buf, n);
        if (k >= 0) return static_cast<std::size_t>(k);
        if (errno != EINTR) return os_error(errno);
    }
}

IoResult<std::unique_ptr<ByteSource>> open_file_source(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno);
    return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(fd));
}

}  // namespace quarrix
