/*
 * Stores one process-wide poll function in an atomic pointer, and calls it when asked; an unset
 * pointer never stops anything.
 */
#include "common/interrupt.h"

#include <atomic>

namespace quarrix {

namespace {
std::atomic<InterruptPoll> installed{nullptr};
}  // namespace

void set_interrupt_poll(InterruptPoll poll) { installed.store(poll, std::memory_order_release); }

bool poll_interrupt() {
    InterruptPoll poll = installed.load(std::memory_order_acquire);
    return poll != nullptr && poll();
}

}  // namespace quarrix
