#include "io/file_sink.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quarrix {

namespace {

int open_retrying(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Waits until what was written to `fd`, and its length, owner and mode, is
// on disk (fdatasync could leave the owner and mode set last behind). A
// file that cannot be synced (EINVAL) keeps nothing on a disk.
IoResult<Unit> sync_file(int fd) {
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    if (r == 0 || errno == EINVAL) return Unit{};
    return os_error(errno);
}

// Makes a rename in `folder` last. A folder that this process may write
// but not read cannot be opened to be synced; the file itself already is.
IoResult<Unit> sync_folder(const std::string& folder) {
    const int fd = open_retrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return errno == EACCES ? IoResult<Unit>(Unit{}) : os_error(errno);
    auto synced = sync_file(fd);
    ::close(fd);
    return synced;
}

// A free name ".{name}.XXXXXX.tmp" beside `target`. mkostemps picks it and
// makes the file, which is removed at once: the caller claims the name with
// O_EXCL or linkat, and tries again should another process take it first.
IoResult<std::string> free_name_beside(const std::string& target) {
    const auto slash = target.rfind('/');
    const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
    // Cut long names so the temporary name stays within the folder's limit.
    std::string temp = folder_of(target) + "/." + name.substr(0, 200) + ".XXXXXX.tmp";
    const int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return temp;
}

// How often a name from free_name_beside is tried: only a race loses one.
constexpr int kNameTries = 10;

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

IoResult<std::size_t> write_once(int fd, const std::uint8_t* data, std::size_t n) {
    for (;;) {
        ssize_t k = ::write(fd, data, n);
        if (k >= 0) return static_cast<std::size_t>(k);
        if (errno != EINTR) return os_error(errno);
    }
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

bool unsupported(int e) { return e == EOPNOTSUPP || e == ENOSYS; }

int fallocate_retrying(int fd, int mode, off_t from, off_t length) {
    int r;
    do {
        r = ::fallocate(fd, mode, from, length);
    } while (r != 0 && errno == EINTR);
    return r;
}

using Ranges = std::vector<std::pair<off_t, off_t>>;

// The byte ranges of [0, length) that hold no blocks of `fd`: its holes,
// and whatever lies past its end (`size`).
IoResult<Ranges> unallocated(int fd, off_t size, off_t length) {
    Ranges ranges;
    for (off_t at = 0; at < std::min(size, length);) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0 && errno == EINVAL) break;  // holes unknown here: all taken as data
        if (hole < 0) return os_error(errno);
        if (hole >= std::min(size, length)) break;
        off_t data = ::lseek(fd, hole, SEEK_DATA);
        if (data < 0 && errno != ENXIO) return os_error(errno);
        if (data < 0) data = size;  // the hole runs to the end
        ranges.emplace_back(hole, std::min(data, length));
        at = data;
    }
    if (length > size) {
        if (!ranges.empty() && ranges.back().second == size) {
            ranges.back().second = length;
        } else {
            ranges.emplace_back(size, length);
        }
    }
    return ranges;
}

unsigned long long bytes_in(const Ranges& ranges) {
    unsigned long long n = 0;
    for (const auto& [from, to] : ranges) n += static_cast<unsigned long long>(to - from);
    return n;
}

// The room on the file system of `fd` that this process may take; some
// file systems (FUSE) tell nothing and count as roomy.
unsigned long long free_room(int fd) {
    struct statvfs fs{};
    if (::fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0) return ULLONG_MAX;
    const auto blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    return static_cast<unsigned long long>(blocks) * fs.f_frsize;
}

// Where the file system cannot reserve blocks they are claimed by writing
// zeros where the file reads as zeros without holding any: its bytes stay
// as they were (its end may move).
IoResult<Unit> claim_with_zeros(int fd, const Ranges& missing) {
    static const std::vector<std::uint8_t> zeros(std::size_t{1} << 16);
    for (auto [at, to] : missing) {
        while (at < to) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(zeros.size())));
            if (auto wrote = pwrite_all(fd, zeros.data(), n, at); !wrote) return wrote;
            at += static_cast<off_t>(n);
        }
    }
    return Unit{};
}

IoResult<Unit> reserve(int fd, off_t length, const Ranges& missing) {
    // Keeps the length: only blocks to give back on failure.
    if (fallocate_retrying(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return Unit{};
    if (!unsupported(errno)) return os_error(errno);
    // Some file systems reserve only with the end moved along.
    if (fallocate_retrying(fd, 0, 0, length) == 0) return Unit{};
    if (!unsupported(errno)) return os_error(errno);
    // Zeros written into holes cannot be punched out again on such file
    // systems: they are written only when they plainly fit, with room for
    // the file system's own blocks (indirect blocks).
    const auto needed = bytes_in(missing);
    if (needed + needed / 64 + (64 << 10) > free_room(fd)) return os_error(ENOSPC);
    return claim_with_zeros(fd, missing);
}

// Gives back what a failed reservation took: the holes are punched again,
// and truncating to the old length drops the blocks past it (ext4 keeps
// the part of a failed fallocate that succeeded) and moves the end back.
void give_back(int fd, off_t size, const Ranges& missing) {
    for (const auto& [from, to] : missing) {
        if (from >= size) continue;
        (void)fallocate_retrying(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, std::min(to, size) - from);
    }
    (void)::ftruncate(fd, size);
}

// Makes sure that `length` bytes fit in the file `fd` before any of its
// bytes change: every block below `length` is reserved, holes included.
// On failure the file keeps its bytes and its length, and what was
// reserved is given back.
IoResult<Unit> make_room(int fd, off_t length) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (length == 0) return Unit{};
    auto missing = unallocated(fd, st.st_size, length);
    if (!missing) return missing.error();
    // Plainly too big: refused before the file is touched at all.
    if (bytes_in(*missing) > free_room(fd)) return os_error(ENOSPC);
    auto reserved = reserve(fd, length, *missing);
    if (!reserved) give_back(fd, st.st_size, *missing);
    return reserved;
}

// Names the unnamed file `fd` as `name`: 0 or the errno.
int link_unnamed(int fd, const std::string& name) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int first = errno;
    // Without /proc this still works for a process that may read any file.
    if (first == ENOENT && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return first;
}

// Gives a new file the owner, group and permission bits of the file it
// replaces. A refused owner is no fault (only a privileged process may give
// a file away); the bits come last, as a change of owner clears set-id bits.
IoResult<Unit> take_owner_and_mode(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    struct stat now{};
    if (::fstat(fd, &now) != 0) return os_error(errno);
    const mode_t want = old.st_mode & 07777;
    // Skipped when already right: some file systems refuse any chmod.
    if ((now.st_mode & 07777) != want && ::fchmod(fd, want) != 0) return os_error(errno);
    return Unit{};
}

// A temporary file beside `target`. Unnamed where the file system allows it,
// so that a process killed midway leaves nothing behind.
IoResult<std::unique_ptr<FileSink>> temp_beside(const std::string& target, const struct stat* old) {
    // A file that replaces another stays private until it has that file's bits.
    const mode_t mode = old ? 0600 : 0666;
    int fd = -1;
    if (::access("/proc/self/fd", F_OK) == 0) {
        fd = open_retrying(folder_of(target), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    }
    FileSink::Ending ending = FileSink::Ending::LinkRename;
    std::string temp;
    // Not supported here; a folder that refuses it refuses the named file too.
    for (int attempt = 0; fd < 0 && attempt < kNameTries; ++attempt) {
        ending = FileSink::Ending::Rename;
        auto name = free_name_beside(target);
        if (!name) return name.error();
        temp = std::move(name).value();
        fd = open_retrying(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return os_error(errno);
    }
    if (fd < 0) return os_error(EEXIST);
    std::optional<mode_t> keep;
    if (old) keep = old->st_mode & 07777;
    auto sink = std::make_unique<FileSink>(fd, ending, std::move(temp), target, keep);
    if (old) {
        // Released on failure, the sink removes its file.
        if (auto took = take_owner_and_mode(fd, *old); !took) return took.error();
    }
    return sink;
}

IoError replaced_while_opening() {
    return IoError{ESTALE, "The file was replaced while the save opened it (os error " + std::to_string(ESTALE) + ")"};
}

// Opens `target` for writing, provided it is still the file `examined`
// describes: a name swapped in between (a shared folder) must receive
// nothing. A final symbolic link is not followed, as final_target() has
// already followed those there were; nothing is created or truncated.
IoResult<int> open_examined(const std::string& target, int flags, const struct stat& examined) {
    const int fd = open_retrying(target, flags | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno == ELOOP) return replaced_while_opening();
    if (fd < 0) return os_error(errno);
    struct stat now{};
    if (::fstat(fd, &now) != 0) {
        const int e = errno;
        ::close(fd);
        return os_error(e);
    }
    if (now.st_dev != examined.st_dev || now.st_ino != examined.st_ino) {
        ::close(fd);
        return replaced_while_opening();
    }
    return fd;
}

bool has_capability(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[cap / 32].effective >> (cap % 32)) & 1u;
}

bool in_group(gid_t gid) {
    if (::getegid() == gid) return true;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// The set-id bits of `st` that a write (or a reservation, or a truncation)
// by this process clears: none with CAP_FSETID; else set-uid always, and
// set-gid when the file is group-executable or we are not in its group.
mode_t set_id_bits_a_write_clears(const struct stat& st) {
    if (has_capability(CAP_FSETID)) return 0;
    mode_t bits = st.st_mode & S_ISUID;
    if ((st.st_mode & S_ISGID) && ((st.st_mode & S_IXGRP) || !in_group(st.st_gid))) bits |= S_ISGID;
    return bits;
}

// Whether the mode of `st` can be set again once such a write cleared
// `bits`: only the owner (or CAP_FOWNER) may chmod, and chmod keeps
// set-gid only for a member of the file's group.
bool can_set_again(const struct stat& st, mode_t bits) {
    if (bits == 0) return true;
    if (::geteuid() != st.st_uid && !has_capability(CAP_FOWNER)) return false;
    return !(bits & S_ISGID) || in_group(st.st_gid);
}

// The output goes whole to an unnamed file in the system's temporary folder
// and is then copied into `target` in place, so that the target stays the
// same file: for hard links, and for folders that refuse a new file.
IoResult<std::unique_ptr<FileSink>> staged_elsewhere(const std::string& target, const struct stat& examined) {
    // Opened now to learn at once whether it can be written; it is not
    // truncated before the copy.
    auto opened = open_examined(target, O_WRONLY, examined);
    if (!opened) return opened.error();
    const int target_fd = *opened;
    // Decided before a byte changes: the copy would clear set-id bits that
    // this process could not set again, leaving the file changed either way.
    if (!can_set_again(examined, set_id_bits_a_write_clears(examined))) {
        ::close(target_fd);
        return IoError{EPERM, "Operation not permitted (os error " + std::to_string(EPERM) +
                                  "): the file's set-id bits would be lost, and only its owner may set them again"};
    }
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    int fd = open_retrying(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = dir + "/.quarrix.XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        // Unnamed at once, so nothing is left behind whatever happens.
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) {
        const int e = errno;
        ::close(target_fd);
        return os_error(e);
    }
    return std::make_unique<FileSink>(fd, FileSink::Ending::CopyInto, std::string(), target,
                                      examined.st_mode & 07777, target_fd);
}

// A sticky folder (like /tmp) lets only the owner of the file or of the
// folder rename over it.
bool sticky_refuses(const std::string& folder, const struct stat& file) {
    struct stat d{};
    if (::stat(folder.c_str(), &d) != 0 || !(d.st_mode & S_ISVTX)) return false;
    const uid_t me = ::geteuid();
    return me != 0 && file.st_uid != me && d.st_uid != me;
}

}  // namespace

FileSink::~FileSink() {
    if (finished_) return;
    ::close(fd_);
    if (target_fd_ >= 0) ::close(target_fd_);
    if (ending_ == Ending::Rename) ::unlink(temp_.c_str());
}

IoResult<Unit> FileSink::failed(IoError e) {
    if (!failure_) failure_ = e;
    return e;
}

IoResult<Unit> FileSink::write(const std::uint8_t* data, std::size_t n) {
    if (finished_) return IoError{0, "write after the file was closed"};
    while (n > 0) {
        auto r = write_once(fd_, data, n);
        if (!r) return failed(r.error());
        if (*r == 0) return failed(IoError{0, "failed to write whole buffer"});
        data += *r;
        n -= *r;
    }
    return Unit{};
}

IoResult<Unit> FileSink::flush() { return Unit{}; }

IoResult<Unit> FileSink::finish() {
    if (failure_) return *failure_;
    if (finished_) return Unit{};
    finished_ = true;
    if (ending_ == Ending::LinkRename) return link_and_rename();
    if (ending_ == Ending::CopyInto) return copy_into_target();
    if (ending_ == Ending::Rename) {
        auto kept = restore_mode(fd_);
        // On disk before it takes the target's name, so that a crash leaves
        // the old file or the new one, never a short one.
        if (kept) kept = sync_file(fd_);
        if (!kept) {
            ::close(fd_);
            ::unlink(temp_.c_str());
            return failed(kept.error());
        }
    }
    // A regular file written in place is on disk once finished too; a FIFO
    // or a device is not synced.
    struct stat in_place{};
    if (ending_ == Ending::InPlace && ::fstat(fd_, &in_place) == 0 && S_ISREG(in_place.st_mode)) {
        if (auto synced = sync_file(fd_); !synced) {
            ::close(fd_);
            return failed(synced.error());
        }
    }
    // close(2) can report a write that failed late; the descriptor is gone either way.
    const bool closed = ::close(fd_) == 0;
    const int close_errno = errno;
    if (ending_ == Ending::InPlace) return closed ? IoResult<Unit>(Unit{}) : failed(os_error(close_errno));
    return rename_over_target(temp_, closed, close_errno);
}

IoResult<Unit> FileSink::restore_mode(int fd) {
    // An unprivileged process's writes clear set-id bits, so the bits are
    // set again after the last write.
    if (!mode_) return Unit{};
    struct stat now{};
    if (::fstat(fd, &now) != 0) return os_error(errno);
    if ((now.st_mode & 07777) != *mode_ && ::fchmod(fd, *mode_) != 0) return os_error(errno);
    return Unit{};
}

IoResult<Unit> FileSink::rename_over_target(const std::string& temp, bool closed, int close_errno) {
    if (!closed || ::rename(temp.c_str(), target_.c_str()) != 0) {
        IoError e = os_error(closed ? errno : close_errno);
        ::unlink(temp.c_str());
        return failed(e);
    }
    // The new name lasts only once the folder is on disk.
    if (auto synced = sync_folder(folder_of(target_)); !synced) return failed(synced.error());
    return Unit{};
}

IoResult<Unit> FileSink::link_and_rename() {
    // The file gets a name only now that it is complete, and that name
    // lives only until the rename.
    IoResult<Unit> ready = restore_mode(fd_);
    // On disk before it is named and takes the target's name.
    if (ready) ready = sync_file(fd_);
    std::string temp;
    int err = EEXIST;
    for (int attempt = 0; ready && err == EEXIST && attempt < kNameTries; ++attempt) {
        auto name = free_name_beside(target_);
        if (!name) {
            ready = name.error();
            break;
        }
        temp = std::move(name).value();
        err = link_unnamed(fd_, temp);
    }
    if (ready && err != 0) ready = os_error(err);
    if (!ready) {
        ::close(fd_);
        return failed(ready.error());
    }
    const bool closed = ::close(fd_) == 0;
    return rename_over_target(temp, closed, errno);
}

IoResult<Unit> FileSink::copy_into_target() {
    // Every byte is in the staged file: only now is the target touched, and
    // only once the whole output is sure to fit. The new bytes go over the
    // old ones and the length is set last, so a failure before the first
    // write leaves the target as it was.
    struct stat staged{};
    IoResult<Unit> copied = ::fstat(fd_, &staged) == 0 ? make_room(target_fd_, staged.st_size) : os_error(errno);
    std::vector<std::uint8_t> buf(std::size_t{1} << 18);
    for (off_t at = 0; copied && at < staged.st_size;) {
        ssize_t k = ::pread(fd_, buf.data(), buf.size(), at);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) copied = os_error(errno);
        if (k == 0) copied = IoError{0, "the staged output ended early"};
        if (k <= 0) break;
        copied = pwrite_all(target_fd_, buf.data(), static_cast<std::size_t>(k), at);
        at += k;
    }
    if (copied && ::ftruncate(target_fd_, staged.st_size) != 0) copied = os_error(errno);
    // On failure too: a reservation, a write or a truncation by this
    // process may have cleared set-id bits (ext4 clears them even when its
    // reservation fails). The first fault is the one reported.
    if (auto kept = restore_mode(target_fd_); copied && !kept) copied = kept;
    if (copied) copied = sync_file(target_fd_);
    ::close(fd_);
    const bool closed = ::close(target_fd_) == 0;
    if (!copied) return failed(copied.error());
    if (!closed) return failed(os_error(errno));
    return Unit{};
}

IoResult<std::unique_ptr<FileSink>> replace_file_sink(const std::string& path) {
    auto resolved = final_target(path);
    if (!resolved) return resolved.error();
    const std::string& target = resolved.value();
    // The name itself: should a link have been put there since, the open
    // below finds it out.
    struct stat st{};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return os_error(errno);
    // Devices, FIFOs and anything else that is not a plain file are written
    // in place.
    if (exists && !S_ISREG(st.st_mode)) {
        auto fd = open_examined(target, O_WRONLY, st);
        if (!fd) return fd.error();
        return std::make_unique<FileSink>(*fd);
    }
    // A path ending in a slash: the open reports the fault.
    if (target.empty() || target.back() == '/') {
        int fd = open_retrying(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return os_error(errno);
        return std::make_unique<FileSink>(fd);
    }
    if (!exists) return temp_beside(target, nullptr);
    // Replacing a file that may not be written would bypass its permissions.
    if (::access(target.c_str(), W_OK) != 0) return os_error(errno);
    // A new file would leave the other names with the old bytes.
    if (st.st_nlink > 1 || sticky_refuses(folder_of(target), st)) return staged_elsewhere(target, st);
    auto beside = temp_beside(target, &st);
    if (beside) return beside;
    // The folder refuses a new file; some (/proc) say "no such file" though
    // the target is there.
    const int e = beside.error().os_errno;
    if (e == EACCES || e == EROFS || e == EPERM || e == ENOENT) return staged_elsewhere(target, st);
    return beside;
}

}  // namespace quarrix
