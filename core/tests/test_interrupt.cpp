#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "io/buffered_source.h"
#include "io/bytes_source.h"
#include "store/blockstore.h"
#include "format_fixtures.h"
#include "stream/any_reader.h"
#include "stream/mojang_reader.h"
#include "stream/qrx_reader.h"
#include "stream/sponge_reader.h"
#include "stream/stream.h"

using namespace quarrix;

namespace {

// Counts every call of poll since the last reset, so a test can check exactly how many polls a
// loop made before it stopped.
int polls = 0;
int stop_at = 1;  // the poll that asks to stop
// The counter is incremented before the comparison, so with stop_at 3 calls one and two return
// false, call three returns true, and every later call also returns true.
bool poll() { return ++polls >= stop_at; }

class Interrupt : public ::testing::Test {
protected:
    void SetUp() override {
        polls = 0;
        stop_at = 1;
        set_interrupt_poll(poll);
    }
    // Clears the hook so that tests outside this fixture run with no poll installed.
    void TearDown() override { set_interrupt_poll(nullptr); }
};

// A reader that never ends: a full batch of stone every call.
class EndlessReader final : public SchematicInputStream {
public:
    // Appends exactly max blocks per call and never reports end of stream, so only an interrupt
    // can end a loop over this reader; `reads` counts the calls so the test can bound them.
    Result<ReadCount> read(std::vector<Block>& out, std::size_t max) override {
        ++reads;
        // Built once on the first call and shared by every EndlessReader.
        static const StateRef stone = make_state(BlockState("minecraft:stone", {}));
        for (std::size_t i = 0; i < max; ++i) out.push_back(Block{stone, {0, 0, 0}});
        return ReadCount{max};
    }
    // An empty optional means the extent is unknown.
    Result<std::optional<Boundary>> boundary() override { return std::optional<Boundary>{}; }
    int reads = 0;
};

class NullWriter final : public SchematicOutputStream {
public:
    // Accepts every block and reports all of them as written, so a transfer can fail only through
    // the interrupt.
    Result<std::size_t> write(std::span<const Block> blocks) override { return blocks.size(); }
    Status complete() override { return success(); }
};

// A dense box, large enough that reading its file takes many polls; written
// with no poll installed, since the writers poll too.
const Boundary BIG(0, 0, 0, 64, 64, 64);

// Built once on first use: one stone block for each position of BIG, in XYZ walk order, so later
// tests can compare positions index by index.
const std::vector<Block>& big_content() {
    static const std::vector<Block> content = [] {
        const StateRef stone = make_state(BlockState("minecraft:stone", {}));
        std::vector<Block> out;
        for (auto walk = BIG.iter(AxisOrder::XYZ); auto p = walk->next();) out.push_back(Block{stone, *p});
        return out;
    }();
    return content;
}

fixtures::Bytes big_file(std::function<std::unique_ptr<SchematicOutputStream>(std::unique_ptr<ByteSink>)> make) {
    // Removes the hook while writing, so the writer's own polls neither count nor stop it, and
    // then reinstalls poll, not whatever hook was there before.
    set_interrupt_poll(nullptr);
    auto file = fixtures::written(std::move(make), big_content());
    set_interrupt_poll(poll);
    return file;
}

}  // namespace

TEST_F(Interrupt, DefaultLoopsStopWithinOnePollInterval) {
    // The batches read before the first poll, and one more at most.
    const int most = static_cast<int>(InterruptCheck::INTERVAL / BATCH_SIZE) + 1;
    struct Case {
        const char* name;
        // A plain function pointer, so only the captureless lambdas below can fill it.
        Status (*run)(EndlessReader&);
    } cases[] = {
        {"transfer_into", [](EndlessReader& r) { return r.transfer_into(std::make_unique<NullWriter>()); }},
        {"read_to_end_into_vec", [](EndlessReader& r) { return Status(r.read_to_end_into_vec().failure()); }},
        {"read_to_end", [](EndlessReader& r) {
             // Every block of EndlessReader sits at the origin, so a store over a single position
             // is enough to hold them.
             auto store = PagedBlockStore::new_for_fixed_boundary(Boundary(0, 0, 0, 1, 1, 1));
             return r.read_to_end(store);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        polls = 0;
        // Asking on the third poll makes each loop run through two full poll intervals before it
        // is stopped.
        stop_at = 3;
        EndlessReader r;
        Status s = c.run(r);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), INTERRUPTED_MESSAGE);
        // Exactly three: the loop stops at the first poll that asks and makes no further poll.
        EXPECT_EQ(polls, 3);
        // A poll interval allows at most `most` reads, so three intervals bound the total number
        // of reads.
        EXPECT_LE(r.reads, 3 * most);
    }
}

TEST_F(Interrupt, QrxAirStretchStopsInsideOneRead) {
    // A million single air blocks, then stone: one read would walk them all.
    std::vector<std::uint8_t> qrx = {0xC2, 0xA8, 0xAD, 0xC2, 0xA5, 0xAA, 0x14, 0x01, 0, 0, 0, 0, 0, 0xC0, 0x84, 0x3D, 0};
    for (const char* name : {"minecraft:air", "minecraft:stone"}) {
        qrx.insert(qrx.end(), {0x00, 0x00, static_cast<std::uint8_t>(std::string(name).size())});
        qrx.insert(qrx.end(), name, name + std::string(name).size());
    }
    qrx.insert(qrx.end(), 1000000, 0x02);
    qrx.push_back(0x04);
    // Runs once on the raw byte source and once with that source wrapped in a BufferedSource.
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered);
        polls = 0;
        // The very first poll asks to stop, so the read has to poll while it is still inside the
        // air stretch, before it reaches any block it could return.
        stop_at = 1;
        std::unique_ptr<ByteSource> src = std::make_unique<BytesSource>(qrx);
        if (buffered) src = std::make_unique<BufferedSource>(std::move(src));
        QRXSchematicInputStream r(std::move(src));
        std::vector<Block> out;
        auto got = r.read(out, 1024);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), INTERRUPTED_MESSAGE);
        EXPECT_TRUE(out.empty());
        // Nothing is lost: without a stop the read goes on to the stone.
        set_interrupt_poll(nullptr);
        // The second call resumes from the reader's kept position; the stone appearing at z
        // 1000000 shows that the failed read kept its place in the stream.
        auto rest = r.read(out, 1024);
        ASSERT_TRUE(rest.ok()) << rest.error();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].position, (BlockPosition{0, 0, 1000000}));
        // Reinstalls the counting poll for the next iteration.
        set_interrupt_poll(poll);
    }
}

TEST_F(Interrupt, TreeAndStreamingHeaderStepsStop) {
    struct Case {
        const char* name;
        fixtures::Bytes file;
        std::unique_ptr<SchematicInputStream> (*open)(fixtures::Bytes);
    } cases[] = {
        {"sponge",
         big_file([](std::unique_ptr<ByteSink> s) {
             return std::make_unique<SpongeSchematicOutputStream>(std::move(s), BIG);
         }),
         [](fixtures::Bytes b) -> std::unique_ptr<SchematicInputStream> {
             return std::make_unique<SpongeSchematicInputStream>(std::make_unique<BytesSource>(std::move(b)));
         }},
        {"mojang",
         big_file([](std::unique_ptr<ByteSink> s) {
             return std::make_unique<MojangSchematicOutputStream>(std::move(s));
         }),
         [](fixtures::Bytes b) -> std::unique_ptr<SchematicInputStream> {
             return std::make_unique<MojangSchematicInputStream>(std::make_unique<BytesSource>(std::move(b)));
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        polls = 0;
        // The first poll lets the header step go on and the second stops it, so boundary() has to
        // poll more than once while it parses.
        stop_at = 2;
        auto r = c.open(c.file);
        auto b = r->boundary();
        ASSERT_FALSE(b.ok());
        // Checked with find rather than equality, because these readers may wrap the interrupt
        // message in more text.
        EXPECT_NE(b.error().find(INTERRUPTED_MESSAGE), std::string::npos) << b.error();
        EXPECT_EQ(polls, 2);
        // Without a stop the same file reads whole.
        set_interrupt_poll(nullptr);
        // Opens a fresh reader, since the first one failed partway through its header.
        auto again = c.open(c.file);
        auto all = again->read_to_end_into_vec();
        ASSERT_TRUE(all.ok()) << all.error();
        EXPECT_EQ(all->size(), big_content().size());
        set_interrupt_poll(poll);
    }
}

TEST_F(Interrupt, DetectionStoppedMidwayStaysStopped) {
    // The candidates that were stopped must not be taken for ones that do
    // not match, leaving a wrong one to win on the next call.
    const auto file = big_file([](std::unique_ptr<ByteSink> s) {
        return std::make_unique<SpongeSchematicOutputStream>(std::move(s), BIG);
    });
    // Letting the first poll pass means detection gets partway through its candidates before it is
    // stopped.
    stop_at = 2;
    auto r = AnySchematicInputStream::new_from_known(std::make_unique<BytesSource>(file));
    std::vector<Block> out;
    // Because poll keeps returning true, every repeated read() and boundary() call has to keep
    // failing with the interrupt rather than settling on a candidate.
    for (int i = 0; i < 3; ++i) {
        auto got = r->read(out, 1024);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), INTERRUPTED_MESSAGE);
        auto b = r->boundary();
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error(), INTERRUPTED_MESSAGE);
    }
    EXPECT_TRUE(out.empty());
}

namespace {

// Hands out `blocks` in reads of at most `max`, then ends; notes the end.
class ListReader final : public SchematicInputStream {
public:
    // Keeps only a reference, so the vector must outlive the reader; big_content's static vector
    // does.
    explicit ListReader(const std::vector<Block>& blocks) : blocks_(blocks) {}
    Result<ReadCount> read(std::vector<Block>& out, std::size_t max) override {
        // `ended` becomes true only on the call after the last block was handed out, when a read
        // finds nothing left.
        if (next_ == blocks_.size()) {
            ended = true;
            return END_OF_STREAM;
        }
        // For example, with 10 blocks left and max 1024, n is 10 and the next call reports the
        // end.
        const std::size_t n = std::min(max, blocks_.size() - next_);
        out.insert(out.end(), blocks_.begin() + static_cast<std::ptrdiff_t>(next_),
                   blocks_.begin() + static_cast<std::ptrdiff_t>(next_ + n));
        next_ += n;
        return ReadCount{n};
    }
    Result<std::optional<Boundary>> boundary() override { return std::optional<Boundary>{BIG}; }
    bool ended = false;

private:
    const std::vector<Block>& blocks_;
    std::size_t next_ = 0;
};

// Must point at a live reader before stop_once_ended is installed, because that poll dereferences
// it with no null check.
const ListReader* watched = nullptr;
// Counts its calls like poll but asks to stop only once the reader has reported its end, so any
// stop comes from work done after the last read.
bool stop_once_ended() {
    ++polls;
    return watched->ended;
}

}  // namespace

TEST_F(Interrupt, ReadToTheEndKeepsPollingWhileItGathersTheBatches) {
    // Millions of blocks are moved into one list after the last read: that
    // step answers the poll too, rather than running on unasked.
    ListReader r(big_content());
    watched = &r;
    set_interrupt_poll(stop_once_ended);
    auto all = r.read_to_end_into_vec();
    // Confirms that the reader was drained before the stop came.
    ASSERT_TRUE(r.ended);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error(), INTERRUPTED_MESSAGE);

    // Without a stop: the same blocks, in lists no longer than a read's.
    set_interrupt_poll(nullptr);
    ListReader again(big_content());
    auto batches = again.read_to_end_in_batches();
    ASSERT_TRUE(batches.ok()) << batches.error();
    std::vector<BlockPosition> seen;
    for (const auto& batch : *batches) {
        // No batch is longer than a single read may be.
        EXPECT_LE(batch.size(), BATCH_SIZE);
        for (const Block& b : batch) seen.push_back(b.position);
    }
    ASSERT_EQ(seen.size(), big_content().size());
    // Order is kept: the i-th position gathered equals the i-th block of the source.
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], big_content()[i].position) << i;
}

namespace {

std::size_t sunk = 0;
std::size_t most_between_polls = 0;
std::size_t sunk_at_last_poll = 0;
// Records the largest number of bytes the sink received between two successive polls; polls at 100
// and 350 bytes sunk give 250. It never asks to stop.
bool note_output() {
    most_between_polls = std::max(most_between_polls, sunk - sunk_at_last_poll);
    sunk_at_last_poll = sunk;
    return false;
}

class CountingSink final : public ByteSink {
public:
    // Throws the bytes away and only adds their count to `sunk`.
    IoResult<Unit> write(const std::uint8_t*, std::size_t n) override {
        sunk += n;
        return Unit{};
    }
    IoResult<Unit> flush() override { return Unit{}; }
};

}  // namespace

TEST_F(Interrupt, WritersPollBetweenPiecesOfTheirOutput) {
    // What a writer hands its sink is compressed next, at tens of MB/s: 256
    // KiB between two polls is a few milliseconds.
    constexpr std::size_t MOST = 256 * 1024;
    struct Case {
        const char* name;
        std::unique_ptr<SchematicOutputStream> (*make)(std::unique_ptr<ByteSink>);
    } cases[] = {
        {"qrx", [](std::unique_ptr<ByteSink> s) -> std::unique_ptr<SchematicOutputStream> {
             return std::make_unique<QRXSchematicOutputStream>(std::move(s), BIG, AxisOrder::XYZ);
         }},
        {"sponge", [](std::unique_ptr<ByteSink> s) -> std::unique_ptr<SchematicOutputStream> {
             return std::make_unique<SpongeSchematicOutputStream>(std::move(s), BIG);
         }},
        {"mojang", [](std::unique_ptr<ByteSink> s) -> std::unique_ptr<SchematicOutputStream> {
             return std::make_unique<MojangSchematicOutputStream>(std::move(s), BIG);
         }},
    };
    set_interrupt_poll(note_output);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the byte counters for each writer.
        sunk = most_between_polls = sunk_at_last_poll = 0;
        ListReader r(big_content());
        Status s = r.transfer_into(c.make(std::make_unique<CountingSink>()));
        ASSERT_TRUE(s.ok()) << s.error();
        // One last measurement covers the bytes written after the transfer's final poll, such as
        // those written when the stream completes.
        note_output();
        EXPECT_LE(most_between_polls, MOST) << "of " << sunk << " bytes";
    }
}
