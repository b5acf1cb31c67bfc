// A finished save is on disk: what each ending syncs, in which order, and
// what a failing sync does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_sink.h"
#include "syscall_hooks.h"
#include "temp_dir.h"
#include "truncating_file_sink.h"

using namespace quarrix;
using test_support::FileCall;

using test_support::TempDir;
using test_support::contents;
using test_support::names_in;

namespace {

// What the save goes over, and so which ending it takes.
enum class Over {
    Nothing,        // a new file, named once complete
    File,           // renamed over it
    FileNoUnnamed,  // the same through a named temporary file
    TwoNames,       // copied into
    Fifo,           // written in place
    Truncated,      // a plain file created or truncated and written in place
};

// Makes the target, then the sink the module would save through. A FIFO
// gets its reader first, in `fifo_reader`.
IoResult<std::unique_ptr<ByteSink>> sink_over(Over over, const std::filesystem::path& target, int* fifo_reader = nullptr) {
    if (over == Over::Fifo) {
        if (::mkfifo(target.c_str(), 0644) != 0) return os_error(errno);
        *fifo_reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (*fifo_reader < 0) return os_error(errno);
    } else if (over != Over::Nothing) {
        std::ofstream(target) << "old";
    }
    if (over == Over::TwoNames) std::filesystem::create_hard_link(target, target.string() + ".other");
    if (over == Over::FileNoUnnamed) test_support::refuse_next_unnamed_file();
    if (over == Over::Truncated) return create_file_sink(target.string());
    auto made = replace_file_sink(target.string());
    if (!made) return made.error();
    return std::unique_ptr<ByteSink>(std::move(made).value());
}

const std::string kNew = "new contents";

IoResult<Unit> save(ByteSink& sink) {
    auto wrote = sink.write(reinterpret_cast<const std::uint8_t*>(kNew.data()), kNew.size());
    if (!wrote) return wrote;
    return sink.finish();
}

}  // namespace

TEST(SaveSync, TheOutputIsSyncedBeforeItTakesTheNameAndTheFolderAfter) {
    // Each call named by its file: "output" is the file the target is once
    // saved, "folder" the target's folder.
    struct Case {
        const char* name;
        Over over;
        std::vector<std::string> calls;
    } cases[] = {
        {"new file", Over::Nothing, {"sync output", "rename output", "sync folder"}},
        {"over a file", Over::File, {"sync output", "rename output", "sync folder"}},
        {"over a file, named temporary", Over::FileNoUnnamed, {"sync output", "rename output", "sync folder"}},
        {"copied into a file with two names", Over::TwoNames, {"sync output"}},
        {"FIFO", Over::Fifo, {}},
        {"plain file written in place", Over::Truncated, {"sync output"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("sync");
        const auto target = dir.path / "t.qrx";
        int reader = -1;
        std::vector<FileCall> calls;
        {
            auto sink = sink_over(c.over, target, &reader);
            ASSERT_TRUE(sink.ok()) << sink.error().message;
            test_support::record_syncs_and_renames();
            auto saved = save(*sink.value());
            calls = test_support::recorded();
            ASSERT_TRUE(saved.ok()) << saved.error().message;
        }
        if (c.over == Over::Fifo) {
            std::string got(100, '\0');
            got.resize(static_cast<std::size_t>(std::max<ssize_t>(::read(reader, got.data(), got.size()), 0)));
            ::close(reader);
            EXPECT_EQ(got, kNew);
        } else {
            EXPECT_EQ(contents(target), kNew);
        }
        struct stat output{}, folder{};
        ASSERT_EQ(::stat(target.c_str(), &output), 0);
        ASSERT_EQ(::stat(dir.path.c_str(), &folder), 0);
        std::vector<std::string> named;
        for (const auto& call : calls) {
            const bool is_output = call.dev == output.st_dev && call.ino == output.st_ino;
            const bool is_folder = call.dev == folder.st_dev && call.ino == folder.st_ino;
            named.push_back((call.call == "rename" ? "rename " : "sync ") +
                            std::string(is_output ? "output" : is_folder ? "folder" : "another file"));
        }
        EXPECT_EQ(named, c.calls);
    }
}

TEST(SaveSync, ASyncThatFailsFailsTheSave) {
    // Before the rename the old file stays and nothing is left beside it;
    // past it (the folder's sync) or in a copy the new bytes are in place,
    // but the save may not last and says so.
    struct Case {
        const char* name;
        Over over;
        int syncs_that_pass;
        const char* holds;
    } cases[] = {
        {"unnamed output, over a file", Over::File, 0, "old"},
        {"named temporary, over a file", Over::FileNoUnnamed, 0, "old"},
        {"the folder, after the rename", Over::File, 1, "new contents"},
        {"copied into a file with two names", Over::TwoNames, 0, "new contents"},
        {"plain file written in place", Over::Truncated, 0, "new contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("sync");
        const auto target = dir.path / "t.qrx";
        auto sink = sink_over(c.over, target);
        ASSERT_TRUE(sink.ok()) << sink.error().message;
        test_support::fail_sync(c.syncs_that_pass);
        auto saved = save(*sink.value());
        test_support::fail_sync(-1);
        ASSERT_FALSE(saved.ok()) << "the failed sync went unreported";
        EXPECT_EQ(saved.error().os_errno, EIO);
        EXPECT_EQ(saved.error().message, "Input/output error (os error 5)");
        sink.value().reset();
        std::vector<std::string> names = {"t.qrx"};
        if (c.over == Over::TwoNames) names.push_back("t.qrx.other");
        EXPECT_EQ(names_in(dir.path), names);
        EXPECT_EQ(contents(target), c.holds);
    }
}
