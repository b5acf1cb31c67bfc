// Says once, before the first test, where the real sample files were looked
// for: the tests that read them skip without them, and a brief run shows no
// folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

class SamplesNote : public ::testing::Environment {
public:
    void SetUp() override {
        std::error_code ec;
        const bool found = std::filesystem::is_directory(QUARRIX_SAMPLES_DIR, ec);
        std::printf("real samples: %s: %s (another folder: cmake -DQUARRIX_SAMPLES=/path/to/samples, "
                    "or QUARRIX_SAMPLES=/path/to/samples bash scripts/test.sh)\n",
                    QUARRIX_SAMPLES_DIR, found ? "found" : "not found, the tests that read them skip");
        std::fflush(stdout);
    }
};

// gtest_main supplies main(), so the note registers itself.
[[maybe_unused]] ::testing::Environment* const note = ::testing::AddGlobalTestEnvironment(new SamplesNote);

}  // namespace
