#include <gtest/gtest.h>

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

int polls = 0;
int stop_at = 1;  // the poll that asks to stop
bool poll() { return ++polls >= stop_at; }

class Interrupt : public ::testing::Test {
protected:
    void SetUp() override {
        polls = 0;
        stop_at = 1;
        set_interrupt_poll(poll);
    }
    void TearDown() override { set_interrupt_poll(nullptr); }
};

// A reader that never ends: a full batch of stone every call.
class EndlessReader final : public SchematicInputStream {
public:
    Result<ReadCount> read(std::vector<Block>& out, std::size_t max) override {
        ++reads;
        static const StateRef stone = make_state(BlockState("minecraft:stone", {}));
        for (std::size_t i = 0; i < max; ++i) out.push_back(Block{stone, {0, 0, 0}});
        return ReadCount{max};
    }
    Result<std::optional<Boundary>> boundary() override { return std::optional<Boundary>{}; }
    int reads = 0;
};

class NullWriter final : public SchematicOutputStream {
public:
    Result<std::size_t> write(std::span<const Block> blocks) override { return blocks.size(); }
    Status complete() override { return success(); }
};

// A dense box, large enough that reading its file takes many polls; written
// with no poll installed, since the writers poll too.
const Boundary BIG(0, 0, 0, 64, 64, 64);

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
        Status (*run)(EndlessReader&);
    } cases[] = {
        {"transfer_into", [](EndlessReader& r) { return r.transfer_into(std::make_unique<NullWriter>()); }},
        {"read_to_end_into_vec", [](EndlessReader& r) { return Status(r.read_to_end_into_vec().failure()); }},
        {"read_to_end", [](EndlessReader& r) {
             auto store = PagedBlockStore::new_for_fixed_boundary(Boundary(0, 0, 0, 1, 1, 1));
             return r.read_to_end(store);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        polls = 0;
        stop_at = 3;
        EndlessReader r;
        Status s = c.run(r);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), INTERRUPTED_MESSAGE);
        EXPECT_EQ(polls, 3);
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
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered);
        polls = 0;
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
        auto rest = r.read(out, 1024);
        ASSERT_TRUE(rest.ok()) << rest.error();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].position, (BlockPosition{0, 0, 1000000}));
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
        stop_at = 2;
        auto r = c.open(c.file);
        auto b = r->boundary();
        ASSERT_FALSE(b.ok());
        EXPECT_NE(b.error().find(INTERRUPTED_MESSAGE), std::string::npos) << b.error();
        EXPECT_EQ(polls, 2);
        // Without a stop the same file reads whole.
        set_interrupt_poll(nullptr);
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
    stop_at = 2;
    auto r = AnySchematicInputStream::new_from_known(std::make_unique<BytesSource>(file));
    std::vector<Block> out;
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
