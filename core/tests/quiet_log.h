// The tests read many legacy files; their log lines are not what the tests
// look at, so the whole test program drops them unless a test captures them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace quarrix::testing {

inline void drop_log_line(LogLevel, std::string_view) {}

// While it lives, the lines logged, as "D text" or "W text", of the levels
// it takes, and how often each level was asked about.
class CapturedLog {
public:
    explicit CapturedLog(bool debug = true, bool warning = true) {
        state() = State{};
        state().takes[0] = debug;
        state().takes[1] = warning;
        set_log_sink(keep, takes);
    }
    ~CapturedLog() { set_log_sink(drop_log_line); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    static std::vector<std::string>& lines() { return state().lines; }
    static int asked(LogLevel level) { return state().asked[slot(level)]; }

private:
    struct State {
        std::vector<std::string> lines;
        bool takes[2] = {true, true};
        int asked[2] = {0, 0};
    };
    static State& state() {
        static State s;
        return s;
    }
    static int slot(LogLevel level) { return level == LogLevel::Debug ? 0 : 1; }
    static bool takes(LogLevel level) {
        ++state().asked[slot(level)];
        return state().takes[slot(level)];
    }
    static void keep(LogLevel level, std::string_view line) {
        lines().push_back((level == LogLevel::Debug ? "D " : "W ") + std::string(line));
    }
};

}  // namespace quarrix::testing
