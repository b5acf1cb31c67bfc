#include "io/target_checks.h"

#include "io/file_calls.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarrix {

namespace {

IoError replaced_while_opening() {
    return IoError{ESTALE, "The file was replaced while the save opened it (os error " + std::to_string(ESTALE) + ")"};
}

bool has_capability(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[cap / 32].effective >> (cap % 32)) & 1u;
}

// The number in the file at `path`, or `otherwise`.
unsigned long number_in(const char* path, unsigned long otherwise) {
    std::ifstream in(path);
    unsigned long n = 0;
    return in >> n ? n : otherwise;
}

// Whether the user namespace maps the id that a file shows as `id`
// (`kind`: "uid" or "gid"); without /proc, all count as mapped.
bool mapped(const char* kind, unsigned long id) {
    std::ifstream in(std::string("/proc/self/") + kind + "_map");
    if (!in) return true;
    const std::string map((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return id_is_mapped(map, id, number_in((std::string("/proc/sys/kernel/overflow") + kind).c_str(), 65534));
}

// A capability counts for a file only when the file's owner and group are
// mapped into our user namespace, as the kernel has it.
bool has_capability_over(const struct stat& st, int cap) {
    return has_capability(cap) && mapped("uid", st.st_uid) && mapped("gid", st.st_gid);
}

bool in_group(gid_t gid) {
    if (::getegid() == gid) return true;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// The set-id bits of `st` that a write (or a reservation, or a truncation)
// by this process clears: none with CAP_FSETID over it; else set-uid
// always, and set-gid when the file is group-executable or we are not in
// its group.
mode_t set_id_bits_a_write_clears(const struct stat& st) {
    if (has_capability_over(st, CAP_FSETID)) return 0;
    mode_t bits = st.st_mode & S_ISUID;
    if ((st.st_mode & S_ISGID) && ((st.st_mode & S_IXGRP) || !in_group(st.st_gid))) bits |= S_ISGID;
    return bits;
}

// Whether the mode of `st` can be set again once such a write cleared
// `bits`: only the owner (or CAP_FOWNER over it) may chmod, and chmod
// keeps set-gid only for a member of the file's group.
bool can_set_again(const struct stat& st, mode_t bits) {
    if (bits == 0) return true;
    if (::geteuid() != st.st_uid && !has_capability_over(st, CAP_FOWNER)) return false;
    return !(bits & S_ISGID) || in_group(st.st_gid);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// On overlayfs, opening a file of a lower layer for writing copies it up to
// the upper layer: a new file there (without index=on, even when the file
// has another name). Whether `fd`, which is `now`, is such a copy: on
// overlayfs, and named by `target` now that it is open.
bool copied_up_by_open(int fd, const struct stat& now, const std::string& target) {
    struct statfs fs{};
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != OVERLAYFS_SUPER_MAGIC) return false;
    struct stat named{};
    return ::lstat(target.c_str(), &named) == 0 && same_file(named, now);
}

// What `fd` is now, provided it is the file `examined`, or the copy of it
// that its opening made at `copied_up_at` (when given).
IoResult<struct stat> still_examined(int fd, const struct stat& examined, const std::string* copied_up_at = nullptr) {
    struct stat now{};
    if (::fstat(fd, &now) != 0) return os_error(errno);
    if (same_file(now, examined) || (copied_up_at && copied_up_by_open(fd, now, *copied_up_at))) return now;
    return replaced_while_opening();
}

}  // namespace

bool id_is_mapped(std::string_view map, unsigned long id, unsigned long overflow) {
    bool everyone = false;
    bool listed = false;
    std::istringstream lines{std::string(map)};
    unsigned long inside = 0, outside = 0, count = 0;
    while (lines >> inside >> outside >> count) {
        // The first namespace's own map: every id is someone there.
        if (inside == 0 && outside == 0 && count == 4294967295UL) everyone = true;
        if (id >= inside && id - inside < count) listed = true;
    }
    // Elsewhere an id with no mapping shows as the overflow id.
    return everyone || (listed && id != overflow);
}

IoResult<OpenedTarget> open_examined(const std::string& target, int flags, const struct stat& examined) {
    // The name alone, whatever it names now: nothing of the file runs.
    const int path_fd = open_retrying(target, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0) return os_error(errno);
    if (auto checked = still_examined(path_fd, examined); !checked) {
        ::close(path_fd);
        return checked.error();
    }
    // Only now the file itself, through the descriptor that was checked.
    // Without /proc the name is opened again, and checked again below.
    const bool by_proc = ::access("/proc/self/fd", F_OK) == 0;
    const int fd = by_proc ? open_retrying("/proc/self/fd/" + std::to_string(path_fd), flags | O_CLOEXEC)
                           : open_retrying(target, flags | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(path_fd);
    if (fd < 0) return !by_proc && e == ELOOP ? replaced_while_opening() : os_error(e);
    // Through the checked descriptor the open reaches the file looked at,
    // copied up or not; opened by its name again, it may be any file that
    // took the name since.
    auto now = still_examined(fd, examined, by_proc ? &target : nullptr);
    if (!now) {
        ::close(fd);
        return now.error();
    }
    return OpenedTarget{fd, *now};
}

IoResult<Unit> set_id_bits_would_stay(const struct stat& st) {
    if (can_set_again(st, set_id_bits_a_write_clears(st))) return Unit{};
    return IoError{EPERM, "Operation not permitted (os error " + std::to_string(EPERM) +
                              "): the file's set-id bits would be lost, and only its owner may set them again"};
}

}  // namespace quarrix
