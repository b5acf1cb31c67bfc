#include "io/file_calls.h"

#include "common/interrupt.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quarrix {

namespace {

// Asks the host after a signal; errno stays as it was.
bool host_stops() {
    const int e = errno;
    const bool stop = poll_interrupt();
    errno = e;
    return stop;
}

// Whether a call that failed with errno is made again.
bool call_again() { return errno == EINTR && !host_stops(); }

// `at` < 0: at the file offset.
IoResult<Unit> write_whole(int fd, const std::uint8_t* data, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t k = at < 0 ? ::write(fd, data, n) : ::pwrite(fd, data, n, at);
        if (k < 0 && call_again()) continue;
        if (k < 0) return os_error(errno);
        if (k == 0) return IoError{0, "failed to write whole buffer"};
        data += k;
        n -= static_cast<std::size_t>(k);
        if (at >= 0) at += k;
        // A signal that comes once some bytes are written cuts the write
        // short instead of failing it; the rest may wait for a long time
        // (a pipe whose reader stopped reading).
        if (n > 0 && host_stops()) return os_error(EINTR);
    }
    return Unit{};
}

}  // namespace

int open_retrying(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && call_again());
    return fd;
}

IoResult<Unit> write_all(int fd, const std::uint8_t* data, std::size_t n) { return write_whole(fd, data, n, -1); }

IoResult<Unit> pwrite_all(int fd, const std::uint8_t* data, std::size_t n, off_t at) {
    return write_whole(fd, data, n, at);
}

}  // namespace quarrix
