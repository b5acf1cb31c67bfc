/*
 * Routes log lines to a process-wide sink held in atomics, falling back to standard error.
 * log_enabled asks the installed filter, and takes every level when none is set.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace quarrix {

namespace {
std::atomic<LogSink> installed{nullptr};
std::atomic<LogEnabled> installed_enabled{nullptr};
}  // namespace

void set_log_sink(LogSink sink, LogEnabled enabled) {
    // A null sink clears the filter too, so that standard error takes every level again.
    installed_enabled.store(sink ? enabled : nullptr, std::memory_order_release);
    installed.store(sink, std::memory_order_release);
}

bool log_enabled(LogLevel level) {
    LogEnabled enabled = installed_enabled.load(std::memory_order_acquire);
    return !enabled || enabled(level);
}

void log_line(LogLevel level, std::string_view line) {
    if (LogSink sink = installed.load(std::memory_order_acquire)) return sink(level, line);
    // One write per line, so lines of several threads do not interleave.
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace quarrix
