#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "io/byte_source.h"
#include "stream/shared_stream.h"

namespace quarrix {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return v;
}

// Serves a byte vector in pieces of at most `chunk`, counting reads and
// failing the reads whose numbers are listed.
class ScriptedSource final : public ByteSource {
public:
    ScriptedSource(std::vector<std::uint8_t> data, std::size_t chunk, int* reads,
                   std::vector<int> failing = {})
        : data_(std::move(data)), chunk_(chunk), reads_(reads), failing_(std::move(failing)) {}
    ~ScriptedSource() override {
        if (reads_) *reads_ = -1000;  // marks release
    }
    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
        int k = (*reads_)++;
        for (int f : failing_)
            if (f == k) return IoError{5, "Input/output error (os error 5)"};
        std::size_t c = std::min({n, chunk_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), c, buf);
        pos_ += c;
        return c;
    }

private:
    std::vector<std::uint8_t> data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
    int* reads_;
    std::vector<int> failing_;
};

struct Fixture {
    int reads = 0;
    std::shared_ptr<SharedStream> stream;
    Fixture(std::vector<std::uint8_t> data, std::size_t chunk = 4096, std::vector<int> failing = {}) {
        stream = std::make_shared<SharedStream>(
            std::make_unique<ScriptedSource>(std::move(data), chunk, &reads, std::move(failing)));
    }
};

std::size_t read_n(VirtualReader& r, std::size_t n) {
    std::vector<std::uint8_t> buf(n);
    auto got = r.read(buf.data(), n);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : 0;
}

TEST(SharedStream, EveryForkSeesTheWholeInputInAnyInterleaving) {
    const auto input = pattern(5000);
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        Fixture f(input, 1 + rng() % 1500);
        std::vector<std::unique_ptr<VirtualReader>> forks;
        for (int i = 0; i < 4; ++i) forks.push_back(SharedStream::fork(f.stream));
        std::vector<std::vector<std::uint8_t>> seen(4);
        std::vector<bool> done(4, false);
        int left = 4;
        while (left > 0) {
            int i = static_cast<int>(rng() % 4);
            if (done[i]) continue;
            std::size_t want = 1 + rng() % 3000;
            std::vector<std::uint8_t> buf(want);
            auto got = forks[i]->read(buf.data(), want);
            ASSERT_TRUE(got.ok());
            ASSERT_LE(*got, want);
            if (*got == 0) {
                done[i] = true;
                --left;
            }
            seen[i].insert(seen[i].end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
            // Only the bytes from the slowest live fork on are kept.
            std::size_t lowest = SIZE_MAX;
            for (auto& fk : forks) lowest = std::min(lowest, fk->position());
            EXPECT_EQ(lowest, 0u);
        }
        for (auto& s : seen) EXPECT_EQ(s, input);
    }
}

TEST(SharedStream, RefillsOnlyAtTheEndAndDropsBytesEveryForkHasPassed) {
    Fixture f(pattern(3000));
    auto a = SharedStream::fork(f.stream);
    auto b = SharedStream::fork(f.stream);

    EXPECT_EQ(read_n(*a, 10), 10u);
    EXPECT_EQ(f.reads, 1);
    EXPECT_EQ(f.stream->buffered(), 1024u);  // b still at 0 holds it all
    EXPECT_EQ(a->position(), 10u);

    EXPECT_EQ(read_n(*b, 10), 10u);
    EXPECT_EQ(f.reads, 1);  // served from the buffer
    EXPECT_EQ(f.stream->buffered(), 1014u);
    EXPECT_EQ(a->position(), 0u);
    EXPECT_EQ(b->position(), 0u);

    // Short read: a large request gets only what is kept beyond the position.
    EXPECT_EQ(read_n(*a, 4096), 1014u);
    EXPECT_EQ(f.reads, 1);
    // At the end: one refill per call, then copy from the new bytes.
    EXPECT_EQ(read_n(*a, 4096), 1024u);
    EXPECT_EQ(f.reads, 2);
    EXPECT_EQ(f.stream->buffered(), 1014u + 1024u);
}

TEST(SharedStream, ReleasingTheSlowestForkFreesItsBytesAtTheNextCopy) {
    Fixture f(pattern(3000));
    auto a = SharedStream::fork(f.stream);
    auto b = SharedStream::fork(f.stream);
    EXPECT_EQ(read_n(*a, 100), 100u);
    EXPECT_EQ(f.stream->buffered(), 1024u);
    b.reset();
    EXPECT_EQ(f.stream->buffered(), 1024u);  // nothing happens until a copy
    EXPECT_EQ(read_n(*a, 1), 1u);
    EXPECT_EQ(f.stream->buffered(), 1024u - 101u);
    EXPECT_EQ(a->position(), 0u);
}

TEST(SharedStream, EndOfInputIsSeenOnceAndThenServedWithoutTheSource) {
    Fixture f(pattern(10));
    auto a = SharedStream::fork(f.stream);
    auto b = SharedStream::fork(f.stream);
    EXPECT_EQ(read_n(*a, 100), 10u);
    EXPECT_EQ(read_n(*a, 100), 0u);
    EXPECT_TRUE(f.stream->eof());
    EXPECT_EQ(f.reads, 2);
    EXPECT_EQ(read_n(*a, 100), 0u);
    EXPECT_EQ(f.reads, 2);
    // The slower fork still gets the bytes, then the end, without new reads.
    EXPECT_EQ(read_n(*b, 4), 4u);
    EXPECT_EQ(read_n(*b, 100), 6u);
    EXPECT_EQ(read_n(*b, 100), 0u);
    EXPECT_EQ(f.reads, 2);
}

TEST(SharedStream, InputErrorIsHandedOnToEveryForkThatReachesIt) {
    Fixture f(pattern(2000), 4096, {1});
    auto a = SharedStream::fork(f.stream);
    auto b = SharedStream::fork(f.stream);
    EXPECT_EQ(read_n(*a, 1024), 1024u);
    std::uint8_t buf[64];
    auto err = a->read(buf, sizeof buf);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().os_errno, 5);
    EXPECT_EQ(err.error().message, "Input/output error (os error 5)");
    EXPECT_EQ(f.stream->buffered(), 1024u);
    EXPECT_EQ(a->position(), 1024u);
    EXPECT_EQ(b->position(), 0u);
    EXPECT_FALSE(f.stream->eof());
    ASSERT_TRUE(f.stream->failure());
    // The bytes before the failure are still there for the fork behind; at
    // the failure it gets the same error, and so does a retry.
    EXPECT_EQ(read_n(*b, 2000), 1024u);
    for (VirtualReader* fork : {a.get(), b.get()}) {
        auto again = fork->read(buf, sizeof buf);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message, "Input/output error (os error 5)");
    }
    EXPECT_EQ(f.reads, 2);
}

// A source that fails once where its data ends and then reports the end,
// as the gzip decoder does with a bad trailer: every fork that gets there
// is told, every time it asks, not only the first.
TEST(SharedStream, AnInputErrorAtTheEndReachesEveryFork) {
    Fixture f(pattern(100), 4096, {1});
    auto a = SharedStream::fork(f.stream);
    auto b = SharedStream::fork(f.stream);
    auto c = SharedStream::fork(f.stream);
    std::uint8_t buf[200];
    for (VirtualReader* fork : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(read_n(*fork, 200), 100u);
        for (int i = 0; i < 2; ++i) {
            auto err = fork->read(buf, sizeof buf);
            ASSERT_FALSE(err.ok());
            EXPECT_EQ(err.error().message, "Input/output error (os error 5)");
        }
    }
    EXPECT_EQ(f.reads, 2);  // the error is not asked for again
}

TEST(SharedStream, ForkMadeLaterStartsAtTheKeptBytes) {
    Fixture f(pattern(2000));
    auto a = SharedStream::fork(f.stream);
    EXPECT_EQ(read_n(*a, 100), 100u);
    auto b = SharedStream::fork(f.stream);
    std::uint8_t x;
    ASSERT_EQ(b->read(&x, 1).value(), 1u);
    EXPECT_EQ(x, pattern(2000)[100]);
}

TEST(SharedStream, SourceLivesUntilTheLastForkIsReleased) {
    int reads = 0;
    auto stream = std::make_shared<SharedStream>(std::make_unique<ScriptedSource>(pattern(10), 10, &reads));
    auto a = SharedStream::fork(stream);
    auto b = SharedStream::fork(stream);
    stream.reset();
    a.reset();
    EXPECT_GE(reads, 0);
    b.reset();
    EXPECT_EQ(reads, -1000);
}

TEST(SharedStream, OneByteReadsKeepTheBufferSmall) {
    // A single fork taking one byte per call must not keep (or move) the whole
    // input: what it holds stays within a couple of refills.
    const auto input = pattern(1 << 20);
    Fixture f(input);
    auto a = SharedStream::fork(f.stream);
    std::size_t maxkept = 0;
    std::uint8_t x;
    for (std::size_t i = 0; i < input.size(); ++i) {
        ASSERT_EQ(a->read(&x, 1).value(), 1u);
        ASSERT_EQ(x, input[i]);
        maxkept = std::max(maxkept, f.stream->buffered());
    }
    EXPECT_LE(maxkept, 2 * SharedStream::REFILL_SIZE);
    EXPECT_EQ(a->read(&x, 1).value(), 0u);
}

}  // namespace
}  // namespace quarrix
