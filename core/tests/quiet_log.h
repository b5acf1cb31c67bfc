// The tests read many legacy files; their log lines are not what the tests
// look at, so the whole test program drops them unless a test captures them.
#pragma once

#include <string_view>

#include "common/log.h"

namespace quarrix::testing {

inline void drop_log_line(LogLevel, std::string_view) {}

}  // namespace quarrix::testing
