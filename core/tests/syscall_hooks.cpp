#include "syscall_hooks.h"

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace quarrix::test_support {
namespace {

std::string armed_path;
std::function<void()> armed_action;
bool recording = false;
std::vector<std::pair<std::string, int>> recorded;
bool fallocate_fails = false;

using Open = int (*)(const char*, int, ...);

int forward(Open real, const char* path, int flags, mode_t mode) {
    if (armed_action && path == armed_path) {
        auto action = std::move(armed_action);
        armed_action = nullptr;
        action();
        recording = true;
    }
    if (recording) recorded.emplace_back(path, flags);
    return real(path, flags, mode);
}

mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

void before_next_open_of(std::string path, std::function<void()> action) {
    armed_path = std::move(path);
    armed_action = std::move(action);
    recording = false;
    recorded.clear();
}

std::vector<std::pair<std::string, int>> opens_after_the_action() {
    recording = false;
    return std::move(recorded);
}

void fail_next_fallocate_halfway() { fallocate_fails = true; }

int fallocate_through(const char* name, int fd, int mode, off_t from, off_t length) {
    using Fallocate = int (*)(int, int, off_t, off_t);
    const auto real = reinterpret_cast<Fallocate>(::dlsym(RTLD_NEXT, name));
    if (!fallocate_fails) return real(fd, mode, from, length);
    fallocate_fails = false;
    (void)real(fd, mode, from, length / 2);
    errno = ENOSPC;
    return -1;
}

}  // namespace quarrix::test_support

// The program's own calls of open(2) come here first; calls from inside the
// C library do not.
extern "C" int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = quarrix::test_support::mode_of(flags, args);
    va_end(args);
    static const auto real = reinterpret_cast<quarrix::test_support::Open>(::dlsym(RTLD_NEXT, "open"));
    return quarrix::test_support::forward(real, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = quarrix::test_support::mode_of(flags, args);
    va_end(args);
    static const auto real = reinterpret_cast<quarrix::test_support::Open>(::dlsym(RTLD_NEXT, "open64"));
    return quarrix::test_support::forward(real, path, flags, mode);
}

extern "C" int fallocate(int fd, int mode, off_t from, off_t length) {
    return quarrix::test_support::fallocate_through("fallocate", fd, mode, from, length);
}

extern "C" int fallocate64(int fd, int mode, off_t from, off_t length) {
    return quarrix::test_support::fallocate_through("fallocate64", fd, mode, from, length);
}
