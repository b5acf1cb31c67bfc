/*
 * Replaces open, open64, fsync, fdatasync, rename, fallocate and fallocate64 for the test program.
 * Each replacement runs the armed test hooks, then forwards to the next definition found with
 * dlsym(RTLD_NEXT). Tests arm behaviour through functions that set file-local flags. These hooks
 * are: an action run once before a named open, which also starts recording later opens; a
 * fallocate that allocates half its range and then fails with ENOSPC; a sync that fails with EIO
 * after a set number pass; a one-time refusal of O_TMPFILE opens; and a record of syncs and
 * renames by device and inode.
 */
#include "syscall_hooks.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace quarrix::test_support {
namespace {

std::string armed_path;
std::function<void()> armed_action;
bool recording_opens = false;
std::vector<std::pair<std::string, int>> opens;
bool fallocate_fails = false;
bool recording = false;
std::vector<FileCall> calls;
int syncs_before_failure = -1;  // none fails
bool refuse_unnamed = false;

using Open = int (*)(const char*, int, ...);

int forward(Open real, const char* path, int flags, mode_t mode) {
    // The whole mask is compared because O_TMPFILE shares bits with O_DIRECTORY, so a plain
    // directory open does not match. The refusal is one-shot and never reaches the real open.
    if (refuse_unnamed && (flags & O_TMPFILE) == O_TMPFILE) {
        refuse_unnamed = false;
        errno = EOPNOTSUPP;
        return -1;
    }
    // The action is moved out and cleared before it runs, so an open made inside it does not fire
    // it again and is not recorded. This open is the first entry recorded.
    if (armed_action && path == armed_path) {
        auto action = std::move(armed_action);
        armed_action = nullptr;
        action();
        recording_opens = true;
    }
    if (recording_opens) opens.emplace_back(path, flags);
    return real(path, flags, mode);
}

mode_t mode_of(int flags, va_list args) {
    // A mode argument is present only when O_CREAT or O_TMPFILE is set, so only then is it read
    // from the variadic arguments; otherwise 0 is used.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

void before_next_open_of(std::string path, std::function<void()> action) {
    armed_path = std::move(path);
    armed_action = std::move(action);
    recording_opens = false;
    opens.clear();
}

// Stops recording and hands over the collected opens by move.
std::vector<std::pair<std::string, int>> opens_after_the_action() {
    recording_opens = false;
    return std::move(opens);
}

void fail_next_fallocate_halfway() { fallocate_fails = true; }

int fallocate_through(const char* name, int fd, int mode, off_t from, off_t length) {
    using Fallocate = int (*)(int, int, off_t, off_t);
    // The symbol is looked up by the name the call came through, so fallocate and fallocate64 each
    // reach their own real function.
    const auto real = reinterpret_cast<Fallocate>(::dlsym(RTLD_NEXT, name));
    if (!fallocate_fails) return real(fd, mode, from, length);
    fallocate_fails = false;
    (void)real(fd, mode, from, length / 2);
    errno = ENOSPC;
    return -1;
}

void record_syncs_and_renames() {
    calls.clear();
    recording = true;
}

std::vector<FileCall> recorded() {
    recording = false;
    return std::move(calls);
}

void fail_sync(int skipped) { syncs_before_failure = skipped; }

void refuse_next_unnamed_file() { refuse_unnamed = true; }

int sync_through(const char* name, int fd) {
    if (recording) {
        // Device and inode identify the synced file, so a test can match its syncs with renames of
        // the same file.
        struct stat st{};
        (void)::fstat(fd, &st);
        calls.push_back({name, st.st_dev, st.st_ino});
    }
    // fail_sync(2) lets two syncs through and fails the third: 2 becomes 1, then 0, and the third
    // call sees 0. The counter then resets to -1, so later syncs pass.
    if (syncs_before_failure == 0) {
        syncs_before_failure = -1;
        errno = EIO;
        return -1;
    }
    if (syncs_before_failure > 0) --syncs_before_failure;
    using Sync = int (*)(int);
    const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, name));
    return real(fd);
}

}  // namespace quarrix::test_support

extern "C" int fsync(int fd) { return quarrix::test_support::sync_through("fsync", fd); }

extern "C" int fdatasync(int fd) { return quarrix::test_support::sync_through("fdatasync", fd); }

extern "C" int rename(const char* from, const char* to) noexcept {
    using namespace quarrix::test_support;
    if (recording) {
        struct stat st{};
        (void)::lstat(from, &st);
        calls.push_back({"rename", st.st_dev, st.st_ino});
    }
    using Rename = int (*)(const char*, const char*);
    // The real rename is looked up once and kept, unlike sync_through, which looks its symbol up
    // on every call.
    static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}

// The program's own calls of open(2) come here first; calls from inside the
// C library do not.
extern "C" int open(const char* path, int flags, ...) {
    va_list args;
    // The mode must be taken from the variadic arguments here, since forward receives it as a
    // plain value.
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
