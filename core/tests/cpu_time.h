// The CPU time that the test process has used. Tests that bound a path's
// cost use it, not the clock on the wall: the work of other programs on a
// busy machine lengthens the one, not the other.
#pragma once

#include <time.h>

namespace quarrix::testing {

inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace quarrix::testing
