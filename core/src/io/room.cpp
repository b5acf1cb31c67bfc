#include "io/room.h"

#include "io/file_calls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quarrix {

namespace {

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

// File systems whose writes go to new blocks, the old ones being freed only
// afterwards: overwriting a block there needs as much room as filling a hole,
// and fallocate over blocks that exist reserves nothing.
bool writes_copies(int fd) {
    constexpr unsigned long kBcachefs = 0xca451a4e;
    constexpr unsigned long kZfs = 0x2fc12fc1;
    struct statfs fs{};
    if (::fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == BTRFS_SUPER_MAGIC || type == kBcachefs || type == kZfs;
}

// The room on the file system of `fd` that this process may take; some
// file systems (FUSE) tell nothing and count as roomy. Root may take the
// blocks kept back for it, except where writes go to copies: btrfs counts
// its room for metadata among the free blocks, which data cannot use.
unsigned long long free_room(int fd, bool copies) {
    struct statvfs fs{};
    if (::fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0) return ULLONG_MAX;
    const auto blocks = ::geteuid() == 0 && !copies ? fs.f_bfree : fs.f_bavail;
    return static_cast<unsigned long long>(blocks) * fs.f_frsize;
}

// Whether `needed` bytes fit with room to spare for the file system's own
// blocks (indirect blocks, metadata): for what cannot be taken back once
// it is found not to fit.
bool plainly_fits(unsigned long long needed, unsigned long long room) {
    return needed + needed / 64 + (64 << 10) <= room;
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

// `room`: what free_room found before.
IoResult<Unit> reserve(int fd, off_t length, const Ranges& missing, bool copies, unsigned long long room) {
    // Keeps the length: only blocks to give back on failure.
    if (fallocate_retrying(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return Unit{};
    if (!unsupported(errno)) return os_error(errno);
    // Some file systems reserve only with the end moved along.
    if (fallocate_retrying(fd, 0, 0, length) == 0) return Unit{};
    if (!unsupported(errno)) return os_error(errno);
    // Zeros would be written to copies again by the copy itself: the room
    // found free up front is all there is to go by.
    if (copies) return Unit{};
    // Zeros written into holes cannot be punched out again on such file
    // systems: they are written only when they plainly fit.
    if (!plainly_fits(bytes_in(missing), room)) return os_error(ENOSPC);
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

}  // namespace

IoResult<Unit> make_room(int fd, off_t length) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    if (length == 0) return Unit{};
    auto missing = unallocated(fd, st.st_size, length);
    if (!missing) return missing.error();
    const bool copies = writes_copies(fd);
    const auto room = free_room(fd, copies);
    // Refused before the file is touched at all: plainly too big, or, where
    // writes go to copies, not plainly small enough, since a copy that runs
    // out there midway leaves old and new bytes mixed.
    if (copies ? !plainly_fits(static_cast<unsigned long long>(length), room) : bytes_in(*missing) > room) {
        return os_error(ENOSPC);
    }
    auto reserved = reserve(fd, length, *missing, copies, room);
    if (!reserved) give_back(fd, st.st_size, *missing);
    return reserved;
}

}  // namespace quarrix
