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

// Installs `sink` for the whole process; nullptr restores standard error.
void set_log_sink(LogSink sink);

void log_line(LogLevel level, std::string_view line);

}  // namespace quarrix
