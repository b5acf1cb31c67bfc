/*
 * Sets drop_log_line as the log sink during static initialization, before any test runs.
 */
#include "quiet_log.h"

namespace {

const bool installed = [] {
    quarrix::set_log_sink(quarrix::testing::drop_log_line);
    return true;
}();

}  // namespace
