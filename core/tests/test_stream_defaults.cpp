/*
 * Tests the default operations that SchematicInputStream and SchematicOutputStream provide on top
 * of read, write and complete. These are read_next, read_to_end_into_vec, read_to_end into a
 * PagedBlockStore, transfer_into, and write_all. ScriptedReader replays a queue of Steps and
 * records the max of every read call. RecordingWriter logs each write's positions into a WriterLog
 * that outlives it, and can fail a chosen write or complete. The tests check several behaviours. A
 * count of zero is not the end. Every operation stops at the first failure and passes its message
 * on unchanged. complete runs only after a clean end, and the writer is released either way.
 * write_all sends batches of at most BATCH_SIZE in XYZ order, without air.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "store/paged_store.h"
#include "stream/stream.h"

using namespace quarrix;

namespace {

// Built once through a function-local static, so every test block shares one StateRef.
StateRef stone() {
    static const StateRef s = make_state(BlockState("minecraft:stone", {}));
    return s;
}

// Gives count stone blocks at x from, from+1, and so on, with y and z at 0. Tests then read
// positions back to check order and continuity.
std::vector<Block> blocks_at_x(std::int32_t from, std::int32_t count) {
    std::vector<Block> out;
    for (std::int32_t i = 0; i < count; ++i) out.push_back(Block{stone(), {from + i, 0, 0}});
    return out;
}

// One scripted answer of read: blocks (possibly none), the end, or a failure.
struct Step {
    // Blocks is the default, so a give step with an empty vector is a zero-count read, not the
    // end.
    enum Kind { Blocks, End, Error } kind = Blocks;
    std::vector<Block> blocks;
    std::string message;
};
Step give(std::vector<Block> b) { return Step{Step::Blocks, std::move(b), {}}; }
Step end_step() { return Step{Step::End, {}, {}}; }
Step error_step(std::string m) { return Step{Step::Error, {}, std::move(m)}; }

class ScriptedReader final : public SchematicInputStream {
public:
    explicit ScriptedReader(std::deque<Step> steps) : steps_(std::move(steps)) {}

    // Each call first records max, so maxes.size() counts the calls. An exhausted script answers
    // END_OF_STREAM like an End step, so reading past the script is harmless.
    Result<ReadCount> read(std::vector<Block>& out, std::size_t max) override {
        maxes.push_back(max);
        if (steps_.empty()) return ReadCount{END_OF_STREAM};
        Step step = std::move(steps_.front());
        steps_.pop_front();
        switch (step.kind) {
            case Step::End: return ReadCount{END_OF_STREAM};
            case Step::Error:
                // The block pushed here lets tests check that a failed read's partial output is
                // not kept or written.
                out.push_back(Block{stone(), {-1, -1, -1}});  // appended before failing
                return fail(step.message);
            case Step::Blocks: break;
        }
        // Flags a script that returns more blocks than the caller allowed, e.g. three blocks for a
        // max of two.
        EXPECT_LE(step.blocks.size(), max);
        for (Block& b : step.blocks) out.push_back(std::move(b));
        return ReadCount{step.blocks.size()};
    }
    // The reader reports no boundary.
    Result<std::optional<Boundary>> boundary() override { return std::optional<Boundary>{}; }

    std::vector<std::size_t> maxes;
    // Counts unconsumed steps, which shows whether an operation kept reading after a failure.
    std::size_t left() const { return steps_.size(); }

private:
    std::deque<Step> steps_;
};

// What a writer saw; outlives the writer so release can be checked.
struct WriterLog {
    // One entry per write call, holding that batch's positions in order. A failed write leaves an
    // empty entry, so the failed call is still counted.
    std::vector<std::vector<BlockPosition>> writes;
    int completes = 0;
    // Set only by RecordingWriter's destructor, so it shows that transfer_into destroyed the
    // writer it was handed.
    bool released = false;
};

class RecordingWriter final : public SchematicOutputStream {
public:
    // Fails the write numbered fail_at (0-based); -1 never fails.
    RecordingWriter(WriterLog& log, int fail_at = -1, bool fail_complete = false)
        : log_(log), fail_at_(fail_at), fail_complete_(fail_complete) {}
    // Runs when the unique_ptr given to transfer_into is destroyed, which must happen on failure
    // too.
    ~RecordingWriter() override { log_.released = true; }

    Result<std::size_t> write(std::span<const Block> blocks) override {
        // The index of this call is the number of writes so far, so fail_at 1 fails the second
        // write and fail_at 0 the first.
        if (static_cast<int>(log_.writes.size()) == fail_at_) {
            log_.writes.emplace_back();
            return fail("Sponge: disk full");
        }
        std::vector<BlockPosition> got;
        for (const Block& b : blocks) got.push_back(b.position);
        log_.writes.push_back(std::move(got));
        return blocks.size();
    }
    Status complete() override {
        ++log_.completes;
        // The call is counted before it fails, so tests can tell a failing complete from one never
        // called.
        if (fail_complete_) return fail("QRX: cannot finish");
        return success();
    }

private:
    WriterLog& log_;
    int fail_at_;
    bool fail_complete_;
};

// Turns the log into a list of batch sizes, e.g. {0, 3, 0, 2}, for comparison in one assertion.
std::vector<std::size_t> sizes(const WriterLog& log) {
    std::vector<std::size_t> out;
    for (const auto& w : log.writes) out.push_back(w.size());
    return out;
}

}  // namespace

// With an empty script, read_next makes one read with the given max and returns an empty optional
// for the end. transfer_into writes nothing but still calls complete once, and the store allocates
// no page.
TEST(StreamDefaults, ReaderWithoutBlocks) {
    {
        ScriptedReader r({});
        auto next = r.read_next(1024);
        ASSERT_TRUE(next.ok());
        EXPECT_FALSE(next->has_value());
        EXPECT_EQ(r.maxes, std::vector<std::size_t>{1024});
    }
    {
        ScriptedReader r({});
        auto all = r.read_to_end_into_vec();
        ASSERT_TRUE(all.ok());
        EXPECT_TRUE(all->empty());
    }
    {
        ScriptedReader r({});
        auto store = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 4, 4, 4));
        EXPECT_TRUE(r.read_to_end(store).ok());
        EXPECT_EQ(store.page_count(), 0u);
    }
    {
        ScriptedReader r({});
        WriterLog log;
        EXPECT_TRUE(r.transfer_into(std::make_unique<RecordingWriter>(log)).ok());
        EXPECT_TRUE(log.writes.empty());
        EXPECT_EQ(log.completes, 1);
        EXPECT_TRUE(log.released);
    }
}

// A count of 0 is not the end: detection answers so while candidates remain.
TEST(StreamDefaults, ZeroCountsAreNotTheEnd) {
    // A lambda builds a fresh queue for each block, because every reader consumes its script.
    const auto script = [] {
        return std::deque<Step>{give({}), give(blocks_at_x(0, 3)), give({}), give(blocks_at_x(3, 2)), end_step()};
    };
    {
        ScriptedReader r(script());
        auto first = r.read_next(10);
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(first->has_value());
        // A zero count gives a present but empty vector, not the empty optional that marks the
        // end.
        EXPECT_TRUE((*first)->empty());
        auto second = r.read_next(10);
        ASSERT_TRUE(second.ok() && second->has_value());
        EXPECT_EQ((*second)->size(), 3u);
    }
    {
        ScriptedReader r(script());
        WriterLog log;
        EXPECT_TRUE(r.transfer_into(std::make_unique<RecordingWriter>(log)).ok());
        // Zero-count reads are passed to the writer as empty batches, not skipped.
        EXPECT_EQ(sizes(log), (std::vector<std::size_t>{0, 3, 0, 2}));
        EXPECT_EQ(log.completes, 1);
        // After the end nothing asks again.
        EXPECT_EQ(r.maxes, std::vector<std::size_t>(5, BATCH_SIZE));
    }
    {
        ScriptedReader r(script());
        auto all = r.read_to_end_into_vec();
        ASSERT_TRUE(all.ok());
        ASSERT_EQ(all->size(), 5u);
        // The positions 0 to 4 arrive in order across the empty reads, so no batch is lost or
        // repeated.
        for (std::int32_t i = 0; i < 5; ++i) EXPECT_EQ((*all)[i].position.x, i);
        EXPECT_EQ(r.maxes.size(), 5u);
    }
    {
        ScriptedReader r(script());
        auto store = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 8, 1, 1));
        ASSERT_TRUE(r.read_to_end(store).ok());
        // Every block read lands in the store, and x 5, never read, stays empty.
        for (std::int32_t x = 0; x < 5; ++x) EXPECT_TRUE(store.block_at({x, 0, 0})->has_value());
        EXPECT_FALSE(store.block_at({5, 0, 0})->has_value());
    }
}

// The operations may be mixed on one reader; each goes on where the last stopped.
TEST(StreamDefaults, MixedOperationsContinueEachOther) {
    // read_next(2) takes the first step. read_to_end_into_vec then collects the remaining three
    // blocks, starting at x 2.
    ScriptedReader r({give(blocks_at_x(0, 2)), give(blocks_at_x(2, 2)), give(blocks_at_x(4, 1)), end_step()});
    auto first = r.read_next(2);
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->back().position.x, 1);
    auto rest = r.read_to_end_into_vec();
    ASSERT_TRUE(rest.ok());
    ASSERT_EQ(rest->size(), 3u);
    EXPECT_EQ(rest->front().position.x, 2);
}

// The failure in the second step stops every operation, and its message comes back unchanged. The
// third step is never read, as left() of 1 shows.
TEST(StreamDefaults, ReaderFailingMidway) {
    const auto script = [] {
        return std::deque<Step>{give(blocks_at_x(0, 3)), error_step("Mojang: broken entry"), give(blocks_at_x(3, 1))};
    };
    {
        ScriptedReader r(script());
        ASSERT_TRUE(r.read_next(5).ok());
        auto failed = r.read_next(5);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), "Mojang: broken entry");
    }
    {
        ScriptedReader r(script());
        auto all = r.read_to_end_into_vec();
        ASSERT_FALSE(all.ok());
        EXPECT_EQ(all.error(), "Mojang: broken entry");
        EXPECT_EQ(r.left(), 1u);
    }
    {
        ScriptedReader r(script());
        WriterLog log;
        auto moved = r.transfer_into(std::make_unique<RecordingWriter>(log));
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error(), "Mojang: broken entry");
        // Only the batch read before the failure is written. complete is skipped, but the writer
        // is still released.
        EXPECT_EQ(sizes(log), std::vector<std::size_t>{3});
        EXPECT_EQ(log.completes, 0);
        EXPECT_TRUE(log.released);
    }
    {
        ScriptedReader r(script());
        auto store = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 8, 1, 1));
        auto filled = r.read_to_end(store);
        ASSERT_FALSE(filled.ok());
        EXPECT_EQ(filled.error(), "Mojang: broken entry");
        // A store filled by read_to_end keeps the blocks stored before the failure.
        EXPECT_TRUE(store.block_at({2, 0, 0})->has_value());  // earlier passes stay
    }
}

TEST(StreamDefaults, WriterOrStoreFailingMidway) {
    {
        ScriptedReader r({give(blocks_at_x(0, 1)), give(blocks_at_x(1, 1)), give(blocks_at_x(2, 1)), end_step()});
        WriterLog log;
        // With fail_at 1, the second write fails. transfer_into then neither reads again nor calls
        // complete, and it returns the writer's message.
        auto moved = r.transfer_into(std::make_unique<RecordingWriter>(log, 1));
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error(), "Sponge: disk full");
        EXPECT_EQ(log.writes.size(), 2u);
        EXPECT_EQ(log.completes, 0);
        EXPECT_TRUE(log.released);
        EXPECT_EQ(r.maxes.size(), 2u);  // nothing read after the failure
    }
    {
        ScriptedReader r({give(blocks_at_x(0, 1)), end_step()});
        WriterLog log;
        // A failing complete is called once, and its message is the result of transfer_into.
        auto moved = r.transfer_into(std::make_unique<RecordingWriter>(log, -1, true));
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error(), "QRX: cannot finish");
        EXPECT_EQ(log.completes, 1);
        EXPECT_TRUE(log.released);
    }
    {
        // The store's own message comes back unchanged.
        ScriptedReader r({give(blocks_at_x(0, 3)), give(blocks_at_x(3, 3)), end_step()});
        // The store is 4 wide in x, so the second batch, x 3 to 5, stores x 3 and then fails at x
        // 4. The End step is never read, so left() is 1.
        auto store = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 4, 1, 1));
        auto filled = r.read_to_end(store);
        ASSERT_FALSE(filled.ok());
        EXPECT_EQ(filled.error(), "Position out of bounds and store is not resizable");
        EXPECT_TRUE(store.block_at({3, 0, 0})->has_value());
        EXPECT_EQ(r.left(), 1u);
    }
}

// Each row gives a block count and the write sizes expected for it. The batches are full
// BATCH_SIZE batches plus one shorter batch for any remainder, and a count of zero makes no write
// call.
TEST(StreamDefaults, WriteAllBatchesInXyzOrder) {
    struct Case {
        std::size_t blocks;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {BATCH_SIZE, {BATCH_SIZE}},
        {2 * BATCH_SIZE, {BATCH_SIZE, BATCH_SIZE}},
        {2 * BATCH_SIZE + 5, {BATCH_SIZE, BATCH_SIZE, 5}},
    };
    for (const Case& c : cases) {
        // 128 x 8 x 16 holds 4 * 4096; filled in z-major order so the XYZ walk differs.
        auto store = PagedBlockStore::new_for_boundary(Boundary(-64, 0, -8, 128, 8, 16));
        std::size_t n = 0;
        // The loops stop at c.blocks, so small counts fill only part of the first z layer.
        for (std::int32_t z = -8; z < 8 && n < c.blocks; ++z)
            for (std::int32_t y = 0; y < 8 && n < c.blocks; ++y)
                for (std::int32_t x = -64; x < 64 && n < c.blocks; ++x, ++n)
                    ASSERT_TRUE(store.set_block_at({x, y, z}, stone()).ok());
        // Air is stored but never written.
        ASSERT_TRUE(store.set_block_at({63, 7, 7}, common::AIR()).ok());

        WriterLog log;
        RecordingWriter w(log);
        // write_all only writes. completes stays 0, which shows complete is left to the caller.
        ASSERT_TRUE(w.write_all(store).ok());
        EXPECT_EQ(sizes(log), c.writes) << c.blocks;
        EXPECT_EQ(log.completes, 0);

        std::vector<BlockPosition> got;
        for (const auto& batch : log.writes) got.insert(got.end(), batch.begin(), batch.end());
        std::vector<BlockPosition> expected;
        // The expected order walks the store in XYZ order, keeping only positions that hold a
        // block other than air.
        auto it = store.iter(AxisOrder::XYZ);
        while (auto p = it->next()) {
            auto s = store.block_at(*p);
            if (s->has_value() && !(**s)->is_air()) expected.push_back(*p);
        }
        EXPECT_EQ(got, expected) << c.blocks;
    }
}

TEST(StreamDefaults, WriteAllStopsAtFailedBatch) {
    // Fills every position, 64 * 64 * 3 = 12288 stone blocks, enough for write_all to reach the
    // third write that fail_at 2 fails.
    auto store = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 64, 64, 3));
    for (std::int32_t x = 0; x < 64; ++x)
        for (std::int32_t y = 0; y < 64; ++y)
            for (std::int32_t z = 0; z < 3; ++z) ASSERT_TRUE(store.set_block_at({x, y, z}, stone()).ok());
    for (int fail_at : {0, 2}) {
        WriterLog log;
        RecordingWriter w(log, fail_at);
        auto r = w.write_all(store);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Sponge: disk full");
        // write_all makes no write after the failing one. The log, counting the failed call, holds
        // fail_at + 1 entries.
        EXPECT_EQ(log.writes.size(), static_cast<std::size_t>(fail_at + 1));
    }
}
