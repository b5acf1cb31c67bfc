// Faults staged inside system calls of the program's own code (calls from
// inside the C library are not seen): what a path names changed between a
// look at it and its open, a reservation that fails halfway, a sync that
// fails; and a record of the syncs and renames.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quarrix::test_support {

// The next open of exactly `path` first runs `action`, once.
void before_next_open_of(std::string path, std::function<void()> action);

// Each open(2) since that action ran, its own included: the path and the
// flags. Recording stops here.
std::vector<std::pair<std::string, int>> opens_after_the_action();

// The next fallocate(2) reserves the first half of its range for real and
// then fails with ENOSPC, as a full file system does.
void fail_next_fallocate_halfway();

// A sync (fsync, fdatasync) or a rename, with the file it was about: the one
// synced, or the one renamed.
struct FileCall {
    std::string call;  // "fsync", "fdatasync" or "rename"
    dev_t dev = 0;
    ino_t ino = 0;
};

// Records the syncs and renames from now on, until recorded() hands them over.
void record_syncs_and_renames();
std::vector<FileCall> recorded();

// The sync after the next `skipped` ones fails with EIO, syncing nothing;
// -1: none fails.
void fail_sync(int skipped = 0);

// The next open that asks for an unnamed file (O_TMPFILE) fails with
// EOPNOTSUPP, as on a file system that has none.
void refuse_next_unnamed_file();

}  // namespace quarrix::test_support
