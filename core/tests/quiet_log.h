// The tests read many legacy files; their log lines are not what the tests
// look at, so the whole test program drops them unless a test captures them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace quarrix::testing {

inline void drop_log_line(LogLevel, std::string_view) {}

// While it lives, the lines logged, as "D text" or "W text".
class CapturedLog {
public:
    CapturedLog() {
        lines().clear();
        set_log_sink(keep);
    }
    ~CapturedLog() { set_log_sink(drop_log_line); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    static std::vector<std::string>& lines() {
        static std::vector<std::string> kept;
        return kept;
    }

private:
    static void keep(LogLevel level, std::string_view line) {
        lines().push_back((level == LogLevel::Debug ? "D " : "W ") + std::string(line));
    }
};

}  // namespace quarrix::testing
