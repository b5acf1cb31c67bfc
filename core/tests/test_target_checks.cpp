/*
 * Checks id_is_mapped against id-map texts through a table of cases: an id counts as mapped when
 * some line's range covers it, an empty map maps nothing, and the overflow id given as the third
 * argument counts only under the first namespace's map.
 */
#include <gtest/gtest.h>

#include "io/target_checks.h"

using namespace quarrix;

TEST(TargetChecks, AnIdCountsAsMappedOnlyWhereTheNamespaceMapsIt) {
    const char* first = "         0          0 4294967295\n";
    const char* one = "         0       1000          1\n";
    // With a count of 65536 starting at 0, ids 0 to 65535 are covered, so 65535 is mapped and
    // 65536 is not.
    const char* range = "         0     100000      65536\n";
    const char* two = "         0       1000          1\n         1     100000      65536\n";
    struct Case {
        const char* name;
        const char* map;
        unsigned long id;
        bool mapped;
    } cases[] = {
        {"first namespace, root", first, 0, true},
        {"first namespace, the overflow id is a real user", first, 65534, true},
        {"one id, mapped", one, 0, true},
        {"one id, the next", one, 1, false},
        {"one id, the overflow id", one, 65534, false},
        {"range, its last id", range, 65535, true},
        {"range, just past it", range, 65536, false},
        {"range, the overflow id inside it", range, 65534, false},
        {"second line", two, 1, true},
        {"second line, past it", two, 65537, false},
        {"no map written yet", "", 0, false},
    };
    for (const auto& c : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(id_is_mapped(c.map, c.id, 65534), c.mapped);
    }
}
