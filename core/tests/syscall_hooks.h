// Faults staged inside system calls of the program's own code (calls from
// inside the C library are not seen): what a path names changed between a
// look at it and its open, a reservation that fails halfway.
#pragma once

#include <functional>
#include <string>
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

}  // namespace quarrix::test_support
