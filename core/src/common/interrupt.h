// Lets long loops stop when their host asks (Ctrl-C in an interpreter).
// The host installs a poll function once; a loop keeps an InterruptCheck,
// counts its work on it and asks the poll function only every few thousand
// units, so the check costs a subtraction in the common case.
#pragma once

#include <cstddef>

#include "common/result.h"

namespace quarrix {

// True when the work in progress should stop. Called on the working thread;
// the host keeps whatever it has to report (a pending exception) itself.
using InterruptPoll = bool (*)();

// Installs `poll` for the whole process; nullptr (the default) never stops.
void set_interrupt_poll(InterruptPoll poll);

// Asks the installed poll function now.
bool poll_interrupt();

// The message of the failure that a stopped loop returns. A host that stops
// loops has its own report to give instead.
inline constexpr const char* INTERRUPTED_MESSAGE = "Interrupted";
inline Failure interruption() { return fail(INTERRUPTED_MESSAGE); }

// One per loop: `check(work)` after `work` units (about a block, or a few
// bytes, each) returns true when the loop must stop with interruption().
class InterruptCheck {
public:
    // Units between two polls: well under a millisecond of block work, and
    // far more than the poll itself costs (in PyPy too, where it calls a
    // Python function).
    static constexpr std::ptrdiff_t INTERVAL = 1 << 11;

    bool operator()(std::size_t work = 1) {
        budget_ -= static_cast<std::ptrdiff_t>(work);
        if (budget_ > 0) return false;
        budget_ = INTERVAL;
        return poll_interrupt();
    }

private:
    std::ptrdiff_t budget_ = INTERVAL;
};

}  // namespace quarrix
