#include "io/file_sink.h"

#include "io/file_calls.h"
#include "io/room.h"
#include "io/target_checks.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quarrix {

namespace {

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

// What an abandoned sink answers; its owner, who abandoned it, has its own report.
IoError abandoned() { return IoError{0, "the output was abandoned"}; }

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

// The output goes whole to an unnamed file in the system's temporary folder
// and is then copied into `target` in place, so that the target stays the
// same file: for hard links, and for folders that refuse a new file.
IoResult<std::unique_ptr<FileSink>> staged_elsewhere(const std::string& target, const struct stat& examined) {
    // Opened now to learn at once whether it can be written; it is not
    // truncated before the copy.
    auto opened = open_examined(target, O_WRONLY, examined);
    if (!opened) return opened.error();
    const int target_fd = opened.value().fd;
    // The mode it has now, which its owner may have narrowed since the
    // look, is the one the copy keeps. Decided before a byte changes.
    const struct stat& now = opened.value().now;
    if (auto kept = set_id_bits_would_stay(now); !kept) {
        ::close(target_fd);
        return kept.error();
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
    return std::make_unique<FileSink>(fd, FileSink::Ending::CopyInto, std::string(), target, now.st_mode & 07777,
                                      target_fd);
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
    if (abandoned_) return abandoned();
    if (auto wrote = write_all(fd_, data, n); !wrote) return failed(wrote.error());
    return Unit{};
}

IoResult<Unit> FileSink::flush() { return Unit{}; }

IoResult<Unit> FileSink::finish() {
    if (failure_) return *failure_;
    if (abandoned_) return abandoned();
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
        auto opened = open_examined(target, O_WRONLY, st);
        if (!opened) return opened.error();
        return std::make_unique<FileSink>(opened.value().fd);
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
