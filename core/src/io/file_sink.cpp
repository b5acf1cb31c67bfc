#include "io/file_sink.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quarrix {

FileSink::~FileSink() { ::close(fd_); }

IoResult<std::size_t> FileSink::write_some(const std::uint8_t* data, std::size_t n) {
    for (;;) {
        ssize_t k = ::write(fd_, data, n);
        if (k >= 0) return static_cast<std::size_t>(k);
        if (errno != EINTR) return os_error(errno);
    }
}

IoResult<Unit> FileSink::write(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        auto r = write_some(data, n);
        if (!r) return r.error();
        if (*r == 0) return IoError{0, "failed to write whole buffer"};
        data += *r;
        n -= *r;
    }
    return Unit{};
}

IoResult<Unit> FileSink::flush() { return Unit{}; }

IoResult<std::unique_ptr<ByteSink>> create_file_sink(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno);
    return std::unique_ptr<ByteSink>(std::make_unique<FileSink>(fd));
}

}  // namespace quarrix
