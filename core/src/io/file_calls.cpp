#include "io/file_calls.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quarrix {

int open_retrying(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

IoResult<Unit> pwrite_all(int fd, const std::uint8_t* data, std::size_t n, off_t at) {
    while (n > 0) {
        ssize_t k = ::pwrite(fd, data, n, at);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return os_error(errno);
        if (k == 0) return IoError{0, "failed to write whole buffer"};
        data += k;
        n -= static_cast<std::size_t>(k);
        at += k;
    }
    return Unit{};
}

}  // namespace quarrix
