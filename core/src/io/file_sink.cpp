#include "io/file_sink.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quarrix {

namespace {

int open_retrying(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Follows symbolic links to the file they finally name, which may not exist
// yet. Relative link texts count from the folder of the link.
IoResult<std::string> final_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return os_error(errno);
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return os_error(errno);
        link.resize(static_cast<std::size_t>(n));
        path = (link.empty() || link[0] == '/') ? link : folder_of(path) + "/" + link;
    }
    return os_error(ELOOP);
}

}  // namespace

FileSink::~FileSink() {
    if (finished_) return;
    ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

IoResult<Unit> FileSink::failed(IoError e) {
    if (!failure_) failure_ = e;
    return e;
}

IoResult<std::size_t> FileSink::write_some(const std::uint8_t* data, std::size_t n) {
    for (;;) {
        ssize_t k = ::write(fd_, data, n);
        if (k >= 0) return static_cast<std::size_t>(k);
        if (errno != EINTR) return os_error(errno);
    }
}

IoResult<Unit> FileSink::write(const std::uint8_t* data, std::size_t n) {
    if (finished_) return IoError{0, "write after the file was closed"};
    while (n > 0) {
        auto r = write_some(data, n);
        if (!r) return failed(r.error());
        if (*r == 0) return failed(IoError{0, "failed to write whole buffer"});
        data += *r;
        n -= *r;
    }
    return Unit{};
}

IoResult<Unit> FileSink::flush() { return Unit{}; }

IoResult<Unit> FileSink::finish() {
    if (finished_) return Unit{};
    if (failure_) return *failure_;
    finished_ = true;
    // close(2) can report a write that failed late; the descriptor is gone either way.
    const bool closed = ::close(fd_) == 0;
    const int close_errno = errno;
    if (temp_.empty()) return closed ? IoResult<Unit>(Unit{}) : failed(os_error(close_errno));
    if (!closed || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        IoError e = os_error(closed ? errno : close_errno);
        ::unlink(temp_.c_str());
        return failed(e);
    }
    return Unit{};
}

IoResult<std::unique_ptr<ByteSink>> create_file_sink(const std::string& path) {
    int fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return std::unique_ptr<ByteSink>(std::make_unique<FileSink>(fd));
}

IoResult<std::unique_ptr<FileSink>> replace_file_sink(const std::string& path) {
    auto resolved = final_target(path);
    if (!resolved) return resolved.error();
    const std::string& target = resolved.value();
    struct stat st{};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    // Devices, FIFOs and anything else that is not a plain file are written
    // in place, as is a path ending in a slash (whose open reports the fault).
    if ((exists && !S_ISREG(st.st_mode)) || target.empty() || target.back() == '/') {
        int fd = open_retrying(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return os_error(errno);
        return std::make_unique<FileSink>(fd);
    }
    // Replacing a file that may not be written would bypass its permissions.
    if (exists && ::access(target.c_str(), W_OK) != 0) return os_error(errno);

    const std::string folder = folder_of(target);
    const std::string name = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    static std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                      static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
        // Cut long names so the temporary name stays within the folder's limit.
        std::string temp = folder + "/." + name.substr(0, 200) + suffix;
        int fd = open_retrying(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
        if (fd >= 0) return std::make_unique<FileSink>(fd, std::move(temp), target);
        if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
}

}  // namespace quarrix
