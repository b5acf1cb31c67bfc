// Runs a test's action inside open(2), just before the file is opened: to
// change what a path names between a program's look at it and its open.
#pragma once

#include <functional>
#include <string>

namespace quarrix::test_support {

// The next open of exactly `path` first runs `action`, once.
void before_next_open_of(std::string path, std::function<void()> action);

}  // namespace quarrix::test_support
