// Lines the core writes for people, not for programs (a legacy id turned
// into a state by a rule, an id read as air). The host installs a sink once
// (the Python module hands them to its logging); without one they go to
// standard error, never to standard output, which belongs to the program.
#pragma once

#include <string_view>

namespace quarrix {

enum class LogLevel { Debug, Warning };

// Called on the working thread with one line, without its newline. A host
// that wants the work to stop (its handler raised) says so through its
// interrupt poll, which the caller asks after the line.
using LogSink = void (*)(LogLevel level, std::string_view line);
// Whether a line of `level` would be taken at all, so that a caller builds
// its text only then. A host that wants the work to stop answers true and
// stops it at the line, as above.
using LogEnabled = bool (*)(LogLevel level);

// Installs `sink` for the whole process; nullptr restores standard error.
// Without `enabled` every level is taken.
void set_log_sink(LogSink sink, LogEnabled enabled = nullptr);

bool log_enabled(LogLevel level);
void log_line(LogLevel level, std::string_view line);

// Asks log_enabled at most once per level: one per read, so a loop that may
// log many lines asks the host once, and builds no text for a level that
// nobody takes.
class LogGate {
public:
    bool enabled(LogLevel level) {
        signed char& known = answers_[level == LogLevel::Debug ? 0 : 1];
        if (known < 0) known = log_enabled(level) ? 1 : 0;
        return known == 1;
    }

private:
    signed char answers_[2] = {-1, -1};
};

}  // namespace quarrix
