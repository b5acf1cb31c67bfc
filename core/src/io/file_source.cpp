#include "io/file_source.h"

#include "io/file_calls.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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
    const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    auto source = std::make_unique<FileSource>(fd);
    // A directory opens for reading but gives no bytes: refused here, as
    // creating a file over one is, rather than at the first read.
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) return os_error(EISDIR);
    return std::unique_ptr<ByteSource>(std::move(source));
}

}  // namespace quarrix
