/*
 * Tests the Sponge schematic reader and writer by building NBT trees in memory, encoding them and
 * checking what comes back. Reader tests feed a tree from sponge_tree through reader_of, then call
 * boundary() for the header step and drain() for the blocks; they check positions, error texts,
 * warnings, batching and speed. Writer tests send blocks through write_sponge or a
 * SpongeSchematicOutputStream over a MemorySink, parse the bytes with parse_tree, and inspect the
 * palette and data with palette_of and data_of. Round-trip tests feed writer output back to the
 * reader, once through gzip and a temporary file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/block_state.h"
#include "common/boundary.h"
#include "common/interrupt.h"
#include "cpu_time.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "nbt/nbt_reader.h"
#include "nbt_build.h"
#include "quiet_log.h"
#include "store/lazy_palette_store.h"
#include "stream/sponge_reader.h"
#include "stream/sponge_writer.h"
#include "truncating_file_sink.h"

using namespace quarrix;
using namespace quarrix::testing_nbt;
using nbt::TagType;

namespace {

// V3 nests Palette and Data under Blocks, Flat puts Palette and BlockData at the root, and
// WrappedFlat puts the flat fields under a "Schematic" compound.
enum class Layout { V3, Flat, WrappedFlat };

struct Fixture {
    // Written raw as Short tags, so -1 stands for a size of 65535 once the reader treats sizes as
    // unsigned.
    std::int16_t width = 1, height = 1, length = 1;
    // Palette key text paired with its number; a repeated number is kept as given, so tests can
    // check which entry wins.
    std::vector<std::pair<std::string, std::int32_t>> palette;
    // Raw bytes of the block data, in VarInt form, stored as given without any check against the
    // box size.
    std::vector<std::uint8_t> data;
};

// A Sponge tree in one of the layouts the reader takes.
nbt::Compound sponge_tree(const Fixture& f, Layout layout) {
    // Entries are inserted in fixture order; a later entry with an equal number is still inserted
    // under its own key.
    nbt::Compound palette;
    for (const auto& [key, n] : f.palette) palette.insert(key, tag_int(n));
    // Version is 3 only for the nested layout and 2 otherwise. Offset {5, 6, 7} is always present
    // so tests can show the reader ignores it.
    nbt::Compound schematic = compound({{"Version", tag_int(layout == Layout::V3 ? 3 : 2)},
                                        {"Width", tag_short(f.width)},
                                        {"Height", tag_short(f.height)},
                                        {"Length", tag_short(f.length)},
                                        {"Offset", tag_ints({5, 6, 7})}});
    if (layout == Layout::V3) {
        schematic.insert("Blocks", nbt::Tag{compound({{"Palette", nbt::Tag{palette}}, {"Data", tag_bytes(f.data)}})});
    } else {
        schematic.insert("Palette", nbt::Tag{palette});
        schematic.insert("BlockData", tag_bytes(f.data));
    }
    // Only Flat returns the bare schematic; V3 and WrappedFlat both put it under a "Schematic" key
    // in an outer root.
    if (layout == Layout::Flat) return schematic;
    return compound({{"Schematic", nbt::Tag{schematic}}});
}

std::unique_ptr<SpongeSchematicInputStream> reader_of(const nbt::Compound& root) {
    // The tree is encoded to NBT bytes first, so each test also passes through the reader's NBT
    // parsing step.
    return std::make_unique<SpongeSchematicInputStream>(source_of(encode(root)));
}

// Compares blocks by the text form of their state plus their position, so two states with equal
// text count as equal here.
struct Got {
    std::string state;
    BlockPosition pos;
    bool operator==(const Got&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Got& g) { return os << g.state << "@" << g.pos.to_string(); }

// Converts reader output to comparable Got values, keeping the order in which the reader returned
// the blocks.
std::vector<Got> as_got(const std::vector<Block>& blocks) {
    std::vector<Got> out;
    for (const auto& b : blocks) out.push_back({b.state->to_string(), b.position});
    return out;
}

// Every block, asking `batch` at a time; the error text of a failure.
Result<std::vector<Got>> drain(SchematicInputStream& r, std::size_t batch = 4096) {
    // Blocks from every call are appended to one vector, so earlier batches are kept when a later
    // call fails.
    std::vector<Block> all;
    for (;;) {
        auto n = r.read(all, batch);
        // A failed read returns at once with its error text.
        if (!n) return n.failure();
        if (*n == END_OF_STREAM) break;
        // Each successful call short of the end must add between 1 and batch blocks; a call that
        // adds nothing or too much fails the drain with its count.
        if (**n == 0 || **n > batch) return fail("bad count " + std::to_string(**n));
    }
    return as_got(all);
}

// Runs only the header step; a passing header gives the text "(no error)", which no expected error
// in these tests matches.
std::string header_error(const nbt::Compound& root) {
    auto r = reader_of(root);
    auto b = r->boundary();
    return b ? "(no error)" : b.error();
}

// A sink that keeps what it is given, or fails every write.
class MemorySink final : public ByteSink {
public:
    // Holds a reference to the caller's vector, which must outlive the sink. With broken set,
    // every write fails with ENOSPC and stores nothing.
    explicit MemorySink(std::vector<std::uint8_t>& out, bool broken = false) : out_(out), broken_(broken) {}
    IoResult<Unit> write(const std::uint8_t* d, std::size_t n) override {
        if (broken_) return os_error(ENOSPC);
        out_.insert(out_.end(), d, d + n);
        return Unit{};
    }
    // Flush has nothing to push out, so it always succeeds, even on a broken sink.
    IoResult<Unit> flush() override { return Unit{}; }

private:
    std::vector<std::uint8_t>& out_;
    bool broken_;
};

// The text must parse as a block state, since the parse result is dereferenced without a check;
// the tests pass only well-formed text.
Block block(const std::string& text, BlockPosition p) {
    auto s = BlockState::from_string(text);
    return Block{make_state(std::move(*s)), p};
}

// The raw tree a writer produces for `blocks` in `box`.
Result<std::vector<std::uint8_t>> write_sponge(const Boundary& box, const std::vector<Block>& blocks) {
    // Writes the blocks and then completes; a failure in either step returns that error, and bytes
    // holds whatever reached the sink.
    std::vector<std::uint8_t> bytes;
    SpongeSchematicOutputStream w(std::make_unique<MemorySink>(bytes), box);
    if (auto n = w.write(blocks); !n) return n.failure();
    if (auto s = w.complete(); !s) return s.failure();
    return bytes;
}

// Assumes the writer's layout, where the root's only entry is the "Schematic" compound.
const nbt::Compound& schematic_of(const nbt::NamedTag& t) {
    return *t.root.find("Schematic")->get<nbt::Compound>();
}

std::vector<std::uint8_t> data_of(const nbt::NamedTag& t) {
    // The NBT byte array holds signed bytes; copying into uint8_t lets tests compare VarInt bytes
    // such as 0x80 directly.
    const auto& d = *schematic_of(t).find("Blocks")->get<nbt::Compound>()->find("Data")->get<std::vector<std::int8_t>>();
    return {d.begin(), d.end()};
}

std::map<std::string, std::int32_t> palette_of(const nbt::NamedTag& t) {
    std::map<std::string, std::int32_t> out;
    // Reads the V3 palette under Blocks into an ordered map, so comparisons do not depend on the
    // order of entries in the tree.
    for (const auto& [k, v] : *schematic_of(t).find("Blocks")->get<nbt::Compound>()->find("Palette")->get<nbt::Compound>())
        out[k] = *v.get<std::int32_t>();
    return out;
}

nbt::NamedTag parse_tree(const std::vector<std::uint8_t>& bytes) {
    BytesSource src(bytes);
    // A parse failure is recorded as a test failure, and an empty NamedTag is returned so the test
    // can go on to its own checks.
    auto t = nbt::read_nbt(src, 10'000'000, 1u << 31);
    EXPECT_TRUE(t) << (t ? "" : t.error());
    return t ? std::move(*t) : nbt::NamedTag{};
}

// A 2 x 2 x 1 box whose four data entries name stone, dirt, oak_log and glass; palette number 0
// (air) is never used in the data.
const Fixture kFour{2, 2, 1,
                    {{"minecraft:air", 0}, {"minecraft:stone", 1}, {"minecraft:dirt", 2},
                     {"minecraft:oak_log[axis=y]", 3}, {"minecraft:glass", 4}},
                    {1, 2, 3, 4}};

}  // namespace

// With index = (y * Length + z) * Width + x on a 2 x 2 x 1 box, entry 1 (dirt) sits at x = 1, y =
// 0 and entry 2 (oak_log) at x = 0, y = 1. Sorting x first puts both x = 0 blocks ahead of both x
// = 1 blocks.
TEST(SpongeReader, ReadsEveryLayoutInXyzOrder) {
    // Data fills x fastest, then z, then y; blocks come back x outermost.
    const std::vector<Got> want = {{"minecraft:stone", {0, 0, 0}},
                                   {"minecraft:oak_log[axis=y]", {0, 1, 0}},
                                   {"minecraft:dirt", {1, 0, 0}},
                                   {"minecraft:glass", {1, 1, 0}}};
    // All three layouts must give the same box and the same blocks.
    for (Layout layout : {Layout::V3, Layout::Flat, Layout::WrappedFlat}) {
        auto r = reader_of(sponge_tree(kFour, layout));
        auto box = r->boundary();
        ASSERT_TRUE(box) << box.error();
        // The reported box always starts at the origin, even though the tree carries Offset {5, 6,
        // 7}.
        EXPECT_EQ(**box, Boundary(0, 0, 0, 2, 2, 1)) << "Offset is ignored";
        auto got = drain(*r);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, want) << static_cast<int>(layout);
    }
}

TEST(SpongeReader, RefusesBadHeadersWithItsMessages) {
    // Builds a V3 tree and lets the case change the inner Schematic compound in place; insert
    // replaces an existing key.
    auto v3 = [](auto edit) {
        nbt::Compound root = sponge_tree(kFour, Layout::V3);
        edit(*root.find("Schematic")->get<nbt::Compound>());
        return root;
    };
    // Builds a Flat tree, whose root is the schematic itself, so a case can rewrite or replace the
    // whole root.
    auto flat = [](auto edit) {
        nbt::Compound root = sponge_tree(kFour, Layout::Flat);
        edit(root);
        return root;
    };
    auto blocks_of = [](nbt::Compound& s) -> nbt::Compound& { return *s.find("Blocks")->get<nbt::Compound>(); };
    // Builds a V3 tree of width by 1 by 1 with the given data bytes, so VarInt decoding errors can
    // be set up.
    auto with_data = [](std::vector<std::uint8_t> data, std::int16_t width = 2) {
        Fixture f = kFour;
        f.width = width;
        f.height = f.length = 1;
        f.data = std::move(data);
        return sponge_tree(f, Layout::V3);
    };
    // Palette and block errors reach the caller with these prefixes in front of the inner message.
    const std::string palette = "Sponge: Failed to process palette: ";
    const std::string blocks = "Sponge: Failed to process blocks: ";
    struct Case {
        const char* what;
        nbt::Compound root;
        std::string error;
    };
    // Each case changes one part of a valid tree. The sizes are checked before the palette, and
    // the palette before the block data.
    std::vector<Case> cases = {
        {"Schematic not a compound", compound({{"Schematic", tag_int(1)}}), "Sponge: Missing or invalid 'Schematic' tag"},
        {"no sizes at all", compound({}), "Sponge: Missing or invalid 'Height' tag"},
        {"no Length", flat([](nbt::Compound& c) { c = compound({{"Height", tag_short(1)}, {"Width", tag_short(1)}}); }),
         "Sponge: Missing or invalid 'Length' tag"},
        {"Width as an Int", v3([](nbt::Compound& s) { s.insert("Width", tag_int(2)); }),
         "Sponge: Missing or invalid 'Width' tag"},
        {"Blocks not a compound", v3([](nbt::Compound& s) { s.insert("Blocks", tag_int(0)); }),
         palette + "Sponge: 'Blocks' tag is not a Compound"},
        {"Palette not a compound", v3([&](nbt::Compound& s) { blocks_of(s).insert("Palette", tag_int(0)); }),
         palette + "Sponge: 'Palette' tag is not a Compound"},
        {"flat Palette not a compound", flat([](nbt::Compound& c) { c.insert("Palette", tag_bytes({})); }),
         palette + "Sponge: 'Palette' tag is not a Compound"},
        {"palette value a Short",
         v3([&](nbt::Compound& s) { blocks_of(s).find("Palette")->get<nbt::Compound>()->insert("minecraft:stone", tag_short(1)); }),
         palette + "Sponge: Palette entry value is not an Int"},
        {"palette key malformed",
         v3([&](nbt::Compound& s) { blocks_of(s).find("Palette")->get<nbt::Compound>()->insert("", tag_int(9)); }),
         palette + "Malformed BlockState string: empty input"},
        {"BlockData an IntArray", flat([](nbt::Compound& c) { c.insert("BlockData", tag_ints({1})); }),
         blocks + "Sponge: 'BlockData' tag is not a ByteArray"},
        {"Data an Int", v3([&](nbt::Compound& s) { blocks_of(s).insert("Data", tag_int(1)); }),
         blocks + "Sponge: 'BlockData' tag is not a ByteArray"},
        {"negative index", with_data({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), blocks + "Sponge: Invalid block state index -1 in block data"},
        {"var-int too big", with_data({0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x00}), blocks + "Sponge: VarInt is too big"},
        // Reported before the surplus entries, since the whole array is checked first.
        {"var-int cut off", with_data({0x01, 0x01, 0x01, 0x80}, 1), blocks + "Sponge: VarInt array ended unexpectedly"},
        // Damage after whole eight-byte groups of one-byte entries.
        {"var-int too big after a group", with_data({1, 1, 1, 1, 1, 1, 1, 1, 0x80, 0x80, 0x80, 0x80, 0x80}, 9),
         blocks + "Sponge: VarInt is too big"},
        {"var-int cut off after groups",
         with_data({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x81, 0x81, 0x81}, 16),
         blocks + "Sponge: VarInt array ended unexpectedly"},
        {"surplus air entries", with_data({1, 2, 0}), blocks + "Sponge: Block data has more entries than expected from boundary"},
        {"entries for an empty box", with_data({0}, 0), blocks + "Sponge: Block data has more entries than expected from boundary"},
        // Missing keys.
        {"flat without Palette", flat([](nbt::Compound& c) { c = compound({{"Width", tag_short(1)}, {"Height", tag_short(1)}, {"Length", tag_short(1)}, {"BlockData", tag_bytes({})}}); }),
         palette + "Sponge: Missing 'Palette' tag"},
        {"Blocks without Palette", v3([&](nbt::Compound& s) { s.insert("Blocks", tag_compound({{"Data", tag_bytes({})}})); }),
         palette + "Sponge: Missing 'Palette' tag"},
        {"flat without BlockData", flat([](nbt::Compound& c) { c = compound({{"Width", tag_short(1)}, {"Height", tag_short(1)}, {"Length", tag_short(1)}, {"Palette", tag_compound({})}}); }),
         blocks + "Sponge: Missing 'BlockData' tag"},
        {"Blocks without Data", v3([&](nbt::Compound& s) { s.insert("Blocks", tag_compound({{"Palette", tag_compound({})}, {"BlockData", tag_bytes({})}})); }),
         blocks + "Sponge: Missing 'Data' tag"},
    };
    // Each case needs only the header step, since every listed error comes from it.
    for (const auto& c : cases) EXPECT_EQ(header_error(c.root), c.error) << c.what;
}

// Damaged NBT is reported by the first read, with the NBT reader's message after a common prefix;
// the messages show a sequence limit of 10,000,000 and a nesting limit of 512.
TEST(SpongeReader, NbtFailuresAreWrapped) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    std::vector<Case> cases = {
        {"empty", {}, "Sponge: Failed to read NBT data: failed to fill whole buffer"},
        {"root an Int", Raw().named(TagType::Int, "").be32(0).b, "Sponge: Failed to read NBT data: invalid nbt: no root compound"},
        {"long list", Raw().named(TagType::Compound, "").named(TagType::List, "x").u8(1).be32(10'000'001).b,
         "Sponge: Failed to read NBT data: size (10000001) greater than max sequence length (10000000)"},
        {"deep nesting", [] {
             Raw r;
             // 100,000 nested unnamed compounds go far past the 512-level limit the message names.
             for (int i = 0; i < 100'000; ++i) r.named(TagType::Compound, "");
             return r.b;
         }(),
         "Sponge: Failed to read NBT data: invalid nbt: nesting deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SpongeSchematicInputStream r(source_of(c.bytes));
        std::vector<Block> out;
        // The first read runs the header step, so its failure is the NBT failure.
        auto n = r.read(out, 10);
        ASSERT_FALSE(n) << c.what;
        EXPECT_EQ(n.error(), c.error) << c.what;
    }
}

// The failed header step has already used up the only tree in the input, so a retry tries to read
// a new tree at the end of the bytes and fails while filling its buffer.
TEST(SpongeReader, FailedHeaderIsRetriedFromWhereTheInputStands) {
    auto bytes = encode(compound({{"Schematic", tag_int(1)}}));
    SpongeSchematicInputStream r(source_of(bytes));
    EXPECT_EQ(r.boundary().error(), "Sponge: Missing or invalid 'Schematic' tag");
    std::vector<Block> out;
    EXPECT_EQ(r.read(out, 1).error(), "Sponge: Failed to read NBT data: failed to fill whole buffer");
}

TEST(SpongeReader, SizesAreUnsigned16Bit) {
    // Each pair gives the stored 16-bit pattern and the size the reader must report; 0x9C40 as a
    // signed short is negative, yet it must come out as 40000.
    for (auto [stored, size] : std::vector<std::pair<std::uint16_t, std::int32_t>>{{0x9C40, 40000}, {0xFFFF, 65535}, {0, 0}}) {
        // Height 0: the box holds no position, so no data is needed.
        Fixture f{static_cast<std::int16_t>(stored), 0, static_cast<std::int16_t>(stored), {{"minecraft:air", 0}}, {}};
        auto r = reader_of(sponge_tree(f, Layout::V3));
        auto box = r->boundary();
        ASSERT_TRUE(box) << box.error();
        EXPECT_EQ(**box, Boundary(0, 0, 0, size, 0, size));
    }
}

// Data shorter than the box leaves the rest of the box empty, in every
// layout, and says so once with the counts; a box without positions takes
// no data and says nothing, nor does short data that the read then refuses.
TEST(SpongeReader, DataShorterThanTheBoxLeavesTheRestEmpty) {
    // Air is number 0 and stone is number 1, so data bytes 0 and 1 give air or a stone block.
    const std::vector<std::pair<std::string, std::int32_t>> palette = {{"minecraft:air", 0}, {"minecraft:stone", 1}};
    // The expected single warning line, with the "W " prefix the captured log adds for warnings.
    const auto said = [](int entries, int positions) {
        return std::vector<std::string>{"W Sponge: Block data has " + std::to_string(entries) + " entries for " +
                                        std::to_string(positions) + " positions; the rest are empty"};
    };
    struct Case {
        const char* what;
        Fixture f;
        std::size_t blocks;
        std::vector<std::string> logged;
        // When set, the read must fail with this text, and no warning may have been logged before
        // it.
        const char* refused = nullptr;
    };
    // The multi-byte case has a 2 x 1 x 2 box with 4 positions; bytes C8 01, 0, C8 01 give the
    // entries 200, air, 200, so 3 entries and 2 stone blocks. "air runs to one short" has 26 air
    // entries, which give no blocks but still warn.
    const std::vector<Case> cases = {
        {"20 of 27 entries", {3, 3, 3, palette, std::vector<std::uint8_t>(20, 1)}, 20, said(20, 27)},
        {"no entry", {3, 3, 3, palette, {}}, 0, said(0, 27)},
        {"air runs to one short", {3, 3, 3, palette, std::vector<std::uint8_t>(26, 0)}, 0, said(26, 27)},
        {"last entry multi-byte, one short",
         {2, 1, 2, {{"minecraft:air", 0}, {"minecraft:stone", 200}}, {0xC8, 0x01, 0, 0xC8, 0x01}}, 2, said(3, 4)},
        {"every entry", {3, 3, 3, palette, std::vector<std::uint8_t>(27, 1)}, 27, {}},
        {"box without positions", {0, 5, 5, palette, {}}, 0, {}},
        {"short, with a number beyond the palette", {3, 3, 3, palette, {1, 1, 5}}, 0, {},
         "Temporary ID not found in actual palette"},
    };
    // Each case runs in every layout, with a fresh log capture for each run.
    for (const auto& c : cases) {
        for (Layout layout : {Layout::V3, Layout::Flat, Layout::WrappedFlat}) {
            quarrix::testing::CapturedLog log;
            auto r = reader_of(sponge_tree(c.f, layout));
            auto got = drain(*r);
            if (c.refused) {
                EXPECT_EQ(got ? std::string("read") : got.error(), c.refused) << c.what;
                EXPECT_EQ(log.lines(), c.logged) << c.what;
                continue;
            }
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(got->size(), c.blocks) << c.what;
            // Entry i at YZX index i, so the first ones are the filled ones.
            for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].state, "minecraft:stone") << c.what;
            // The box keeps its declared size even when the data covers only part of it.
            EXPECT_EQ(**r->boundary(), Boundary(0, 0, 0, c.f.width, c.f.height, c.f.length)) << c.what;
            EXPECT_EQ(log.lines(), c.logged) << c.what;
        }
    }
    // The positions are those of the entries: (0,0,0), (1,0,0), (0,0,1) of 2 x 2 x 2.
    auto got = drain(*reader_of(sponge_tree({2, 2, 2, palette, {1, 1, 1}}, Layout::V3)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<Got>{{"minecraft:stone", {0, 0, 0}},
                                      {"minecraft:stone", {0, 0, 1}},
                                      {"minecraft:stone", {1, 0, 0}}}));
}

// Surplus entries stay refused, also where the data ends short of a box of
// no positions.
TEST(SpongeReader, DataLongerThanTheBoxIsRefused) {
    // Every too-long case fails in the header step with the same block error text.
    const std::string longer =
        "Sponge: Failed to process blocks: Sponge: Block data has more entries than expected from boundary";
    const std::vector<std::pair<std::string, std::int32_t>> palette = {{"minecraft:air", 0}, {"minecraft:stone", 1}};
    // 28 entries for 27 positions fail whether the extra one is stone or air. A box of width 0
    // fails on a single entry.
    for (const Fixture& f : {Fixture{3, 3, 3, palette, std::vector<std::uint8_t>(28, 1)},
                             Fixture{3, 3, 3, palette, std::vector<std::uint8_t>(28, 0)},
                             Fixture{0, 5, 5, palette, {0}}}) {
        EXPECT_EQ(header_error(sponge_tree(f, Layout::V3)), longer);
    }
}

// A host whose log handler raised stops the header step at the line.
TEST(SpongeReader, AHostThatStopsAtTheLineStopsTheHeaderStep) {
    quarrix::testing::CapturedLog log;
    // The poll reports an interrupt once any log line exists, so the short-data warning (1 entry
    // for 27 positions) is the point where the header step stops.
    set_interrupt_poll([] { return !quarrix::testing::CapturedLog::lines().empty(); });
    auto b = reader_of(sponge_tree({3, 3, 3, {{"minecraft:stone", 1}}, {1}}, Layout::V3))->boundary();
    // Clears the global poll so later tests are not stopped.
    set_interrupt_poll(nullptr);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), std::string("Sponge: Failed to process blocks: ") + INTERRUPTED_MESSAGE);
    // Only the warning that triggered the stop is logged.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(SpongeReader, AirRunsLandOnTheRightPositions) {
    // Concatenates n copies of unit, for building long runs of air or of two-byte entries.
    const auto repeat = [](std::vector<std::uint8_t> unit, std::size_t n) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
        return out;
    };
    const auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::pair<std::string, std::int32_t>> small_air = {{"minecraft:air", 0}, {"minecraft:stone", 1}};
    const std::vector<std::pair<std::string, std::int32_t>> wide_air = {{"minecraft:air", 200}, {"minecraft:stone", 1}};
    // The two-byte VarInt for 200; with wide_air it makes air a two-byte entry, so air runs are
    // counted by entries and not by bytes.
    const std::vector<std::uint8_t> wide = {0xC8, 0x01};  // 200
    const std::string surplus =
        "Sponge: Failed to process blocks: Sponge: Block data has more entries than expected from boundary";
    struct Case {
        const char* what;
        Fixture f;
        std::vector<Got> want;
        std::string error;
    };
    // Box 5 x 3 x 2 (W, H, L): 30 positions, index = (y * 2 + z) * 5 + x.
    const std::vector<Case> cases = {
        {"to the last position", {5, 3, 2, small_air, cat(repeat({0}, 29), {1})}, {{"minecraft:stone", {4, 2, 1}}}, ""},
        {"between blocks", {5, 3, 2, small_air, cat(cat(cat({1}, repeat({0}, 12)), {1}), repeat({0}, 16))},
         {{"minecraft:stone", {0, 0, 0}}, {"minecraft:stone", {3, 1, 0}}}, ""},
        {"whole box", {5, 3, 2, small_air, repeat({0}, 30)}, {}, ""},
        {"one past the box", {5, 3, 2, small_air, repeat({0}, 31)}, {}, surplus},
        {"block past the box", {5, 3, 2, small_air, cat(repeat({0}, 30), {1})}, {}, surplus},
        {"wide air", {5, 3, 2, wide_air, cat(cat(repeat(wide, 17), {1}), repeat(wide, 12))},
         {{"minecraft:stone", {2, 1, 1}}}, ""},
        {"wide air past the box", {5, 3, 2, wide_air, repeat(wide, 31)}, {}, surplus},
    };
    for (const Case& c : cases) {
        auto got = drain(*reader_of(sponge_tree(c.f, Layout::V3)));
        // A case with an error text expects the whole drain to fail with it and returns no blocks.
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

// Palette numbers 0 to 5 appear in the data at x = 0 to 5 in a 6 x 1 x 1 box.
TEST(SpongeReader, AirIsNeverReturned) {
    // No plain "minecraft:air" entry: number 0 is a block like any other.
    Fixture f{6, 1, 1,
              {{"minecraft:stone", 0}, {"minecraft:cave_air", 1}, {"minecraft:void_air", 2},
               {"minecraft:air[foo=bar]", 3}, {"minecraft:air", 4}, {"minecraft:dirt", 5}},
              {0, 1, 2, 3, 4, 5}};
    auto r = reader_of(sponge_tree(f, Layout::Flat));
    auto got = drain(*r);
    ASSERT_TRUE(got) << got.error();
    // Only stone at x = 0 and dirt at x = 5 come back; cave_air, void_air, air with a property and
    // plain air are all left out, whatever their numbers.
    EXPECT_EQ(*got, (std::vector<Got>{{"minecraft:stone", {0, 0, 0}}, {"minecraft:dirt", {5, 0, 0}}}));
}

TEST(SpongeReader, LaterPaletteEntryWithTheSameNumberWins) {
    // Both keys map to number 1, and the entry inserted later (dirt) is the one used for data
    // value 1.
    Fixture f{1, 1, 1, {{"minecraft:stone", 1}, {"minecraft:dirt", 1}}, {1}};
    auto got = drain(*reader_of(sponge_tree(f, Layout::V3)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<Got>{{"minecraft:dirt", {0, 0, 0}}}));
}

TEST(SpongeReader, UnknownNumberFailsOnlyWhenReached) {
    // x = 0 stone, x = 1 air, x = 2 number 7 (not in the palette), x = 3 dirt.
    Fixture f{4, 1, 1, {{"minecraft:air", 0}, {"minecraft:stone", 1}, {"minecraft:dirt", 2}}, {1, 0, 7, 2}};
    auto r = reader_of(sponge_tree(f, Layout::V3));
    // The header step passes even though 7 is not in the palette, because palette numbers are
    // checked only when their position is reached.
    ASSERT_TRUE(r->boundary());
    std::vector<Block> out;
    // A batch of one stops right after the stone, before the walk reaches number 7.
    auto first = r->read(out, 1);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, ReadCount{1});
    // A failing call keeps what it appended before; the next call fails at the same place.
    for (int i = 0; i < 2; ++i) {
        // Each call skips the air at x = 1 and stops at x = 2 with the same error, without adding
        // any block.
        auto n = r->read(out, 10);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), "Temporary ID not found in actual palette");
    }
    EXPECT_EQ(as_got(out), (std::vector<Got>{{"minecraft:stone", {0, 0, 0}}}));
}

TEST(SpongeReader, CountsAndEndOfStream) {
    // Only x = 2 holds a block; the air on both sides gives nothing.
    Fixture f{5, 1, 1, {{"minecraft:air", 0}, {"minecraft:stone", 1}}, {0, 0, 1, 0, 0}};
    auto r = reader_of(sponge_tree(f, Layout::V3));
    std::vector<Block> out;
    // max 0 runs the header step and reports 0, also later.
    EXPECT_EQ(*r->read(out, 0), ReadCount{0});
    // max 1 walks past air to the one block, then the rest holds only air.
    EXPECT_EQ(*r->read(out, 1), ReadCount{1});
    // Even with the only block already read, a maximum of 0 reports 0 and not the end of the
    // stream.
    EXPECT_EQ(*r->read(out, 0), ReadCount{0});
    // The rest holds only air, so the next real read reports the end at once, and later reads keep
    // reporting it.
    EXPECT_EQ(*r->read(out, 1), END_OF_STREAM);
    EXPECT_EQ(*r->read(out, 5), END_OF_STREAM);
    EXPECT_EQ(out.size(), 1u);
    auto box = r->boundary();
    ASSERT_TRUE(box);
    EXPECT_EQ(**box, Boundary(0, 0, 0, 5, 1, 1));

    // A tree with no sizes: a read with maximum 0 still runs the header step and returns its
    // error.
    auto bad = reader_of(compound({}));
    EXPECT_EQ(bad->read(out, 0).error(), "Sponge: Missing or invalid 'Height' tag");
}

namespace {

// A box of mixed states with air gaps, its data in YZX order.
Fixture mixed_fixture(std::int16_t w, std::int16_t h, std::int16_t l) {
    // Numbers 0 to 3 cycle with an extra step every fifth entry; for example i = 1 gives 7 % 4 = 3
    // (glass) and i = 5 gives 36 % 4 = 0 (air).
    Fixture f{w, h, l, {{"minecraft:air", 0}, {"minecraft:stone", 1}, {"minecraft:dirt", 2}, {"minecraft:glass", 3}}, {}};
    for (int i = 0; i < w * h * l; ++i) f.data.push_back(static_cast<std::uint8_t>((i * 7 + i / 5) % 4));
    return f;
}

// What a full walk over every position in XYZ order yields.
std::vector<Got> full_walk(const Fixture& f) {
    // Number 0 maps to no name because air entries are skipped before the names are used.
    const char* names[] = {nullptr, "minecraft:stone", "minecraft:dirt", "minecraft:glass"};
    std::vector<Got> out;
    for (int x = 0; x < f.width; ++x)
        for (int y = 0; y < f.height; ++y)
            for (int z = 0; z < f.length; ++z) {
                // Same YZX index as the reader uses; with Length 7 and Width 9, position (2, 1, 3)
                // is (1 * 7 + 3) * 9 + 2 = 92.
                std::size_t i = (static_cast<std::size_t>(y) * f.length + z) * f.width + x;
                // Positions past the end of the data count as empty, as the reader treats short
                // data.
                if (i < f.data.size() && f.data[i] != 0) out.push_back({names[f.data[i]], {x, y, z}});
            }
    return out;
}

}  // namespace

TEST(SpongeReader, ResumesWhereTheLastCallStopped) {
    // Bigger than a store page on every axis, so the walk crosses pages.
    Fixture f = mixed_fixture(37, 21, 19);
    // Zeroing the last 1000 entries means the final call must walk through a long run of air
    // before it reports the end.
    std::fill(f.data.end() - 1000, f.data.end(), 0);  // the tail holds only air
    const auto want = full_walk(f);
    // Batches from 1 up to more than the whole box must all give the same sequence, so no block is
    // lost or repeated when one call picks up where the last one stopped.
    for (std::size_t batch : {1u, 2u, 3u, 1000u, 100000u}) {
        auto got = drain(*reader_of(sponge_tree(f, Layout::V3)), batch);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, want) << "batch " << batch;
    }
}

TEST(SpongeReader, HugeDeclaredBoxWithLittleDataReadsFast) {
    // 65535^3 positions declared; data covers a bit more than one x row.
    Fixture f{-1, -1, -1, {{"minecraft:air", 0}, {"minecraft:stone", 1}, {"minecraft:dirt", 2}}, {}};
    f.data.assign(70'000, 0);
    f.data[5] = 1;
    // With width 65535, index 69999 is x = 69999 - 65535 = 4464 and y * 65535 + z = 1, that is y =
    // 0, z = 1.
    f.data[69'999] = 2;
    const double start = quarrix::testing::cpu_seconds();
    auto got = drain(*reader_of(sponge_tree(f, Layout::V3)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<Got>{{"minecraft:stone", {5, 0, 0}}, {"minecraft:dirt", {4464, 0, 1}}}));
    // About a millisecond; a step per row or page of the box costs far more.
    EXPECT_LT(quarrix::testing::cpu_seconds() - start, 0.5);
}

TEST(SpongeReader, SparseWalkMatchesFullWalk) {
    // Only a few scattered entries in a box of many pages.
    Fixture f{300, 20, 300, {{"minecraft:air", 0}, {"minecraft:stone", 1}, {"minecraft:dirt", 2}, {"minecraft:glass", 3}}, {}};
    // 1,800,000 entries; from index 7, every 9973rd entry gets number 1, 2 or 3 by its index mod
    // 3, the rest stay air.
    f.data.assign(300 * 300 * 20, 0);
    for (std::size_t i = 7; i < f.data.size(); i += 9973) f.data[i] = static_cast<std::uint8_t>(1 + i % 3);
    // WrappedFlat with a batch of 7 also tests resuming across the sparse walk.
    auto got = drain(*reader_of(sponge_tree(f, Layout::WrappedFlat)), 7);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, full_walk(f));
}

TEST(SpongeWriter, WritesTheVersion3Tree) {
    // No blocks are written, so both positions of the 2 x 1 x 1 box are air.
    auto bytes = write_sponge(Boundary(0, 0, 0, 2, 1, 1), {});
    ASSERT_TRUE(bytes) << bytes.error();
    // Raw output is plain NBT with an unnamed root holding only "Schematic".
    ASSERT_GE(bytes->size(), 3u);
    // 0x0A is the NBT tag type of a compound, so the root is written as a compound.
    EXPECT_EQ((*bytes)[0], 0x0A);
    auto t = parse_tree(*bytes);
    EXPECT_EQ(t.name, "");
    EXPECT_EQ(t.root.size(), 1u);
    const auto& s = schematic_of(t);
    EXPECT_EQ(*s.find("Version")->get<std::int32_t>(), 3);
    EXPECT_EQ(*s.find("DataVersion")->get<std::int32_t>(), 3129);
    EXPECT_EQ(*s.find("Width")->get<std::int16_t>(), 2);
    EXPECT_EQ(*s.find("Height")->get<std::int16_t>(), 1);
    EXPECT_EQ(*s.find("Length")->get<std::int16_t>(), 1);
    EXPECT_EQ(*s.find("Offset")->get<std::vector<std::int32_t>>(), (std::vector<std::int32_t>{0, 0, 0}));
    const auto& blocks = *s.find("Blocks")->get<nbt::Compound>();
    const auto& entities = *blocks.find("BlockEntities")->get<nbt::List>();
    EXPECT_TRUE(entities.items.empty());
    // An empty list is written with element type End.
    EXPECT_EQ(entities.element_type, TagType::End);
    const auto& meta = *s.find("Metadata")->get<nbt::Compound>();
    EXPECT_EQ(meta.size(), 1u);
    EXPECT_EQ(*meta.find("Date")->get<std::int64_t>(), 0);
    EXPECT_EQ(palette_of(t), (std::map<std::string, std::int32_t>{{"minecraft:air", 0}}));
    // Air always takes palette number 0, so each of the two empty positions is written as the byte
    // 0.
    EXPECT_EQ(data_of(t), (std::vector<std::uint8_t>{0, 0}));
}

TEST(SpongeWriter, NumbersStatesByFirstMeetingInYzx) {
    struct Case {
        const char* what;
        Boundary box;
        std::vector<Block> blocks;
        std::map<std::string, std::int32_t> palette;
        std::vector<std::uint8_t> data;
    };
    // In "y outermost", c at (1,0,0) has index 1, b at (0,0,1) index 2 and a at (0,1,0) index 4,
    // so they are numbered 1, 2 and 3 in that order. The minimum-corner case puts stone at x = 5
    // of a box starting at 5, giving data index 0.
    std::vector<Case> cases = {
        {"walk order, not write order", Boundary(0, 0, 0, 2, 1, 1),
         {block("minecraft:stone", {1, 0, 0}), block("minecraft:dirt", {0, 0, 0})},
         {{"minecraft:air", 0}, {"minecraft:dirt", 1}, {"minecraft:stone", 2}}, {1, 2}},
        {"y outermost, then z, x fastest", Boundary(0, 0, 0, 2, 2, 2),
         {block("minecraft:a", {0, 1, 0}), block("minecraft:b", {0, 0, 1}), block("minecraft:c", {1, 0, 0})},
         {{"minecraft:air", 0}, {"minecraft:c", 1}, {"minecraft:b", 2}, {"minecraft:a", 3}},
         {0, 1, 2, 0, 3, 0, 0, 0}},
        {"later block at a position wins", Boundary(0, 0, 0, 1, 1, 1),
         {block("minecraft:stone", {0, 0, 0}), block("minecraft:dirt", {0, 0, 0})},
         {{"minecraft:air", 0}, {"minecraft:dirt", 1}}, {1}},
        {"plain air is 0, cave air its own", Boundary(0, 0, 0, 3, 1, 1),
         {block("minecraft:air", {0, 0, 0}), block("minecraft:cave_air", {1, 0, 0})},
         {{"minecraft:air", 0}, {"minecraft:cave_air", 1}}, {0, 1, 0}},
        {"minimum corner is dropped", Boundary(5, 0, 0, 2, 1, 1), {block("minecraft:stone", {5, 0, 0})},
         {{"minecraft:air", 0}, {"minecraft:stone", 1}}, {1, 0}},
        {"empty box", Boundary(0, 0, 0, 4, 0, 3), {}, {{"minecraft:air", 0}}, {}},
    };
    for (const auto& c : cases) {
        auto bytes = write_sponge(c.box, c.blocks);
        ASSERT_TRUE(bytes) << c.what << ": " << bytes.error();
        auto t = parse_tree(*bytes);
        EXPECT_EQ(palette_of(t), c.palette) << c.what;
        EXPECT_EQ(data_of(t), c.data) << c.what;
    }
}

TEST(SpongeWriter, MultiByteVarIntsAndUnsignedSizes) {
    std::vector<Block> blocks;
    // 130 distinct states at x = 0 to 129 get numbers 1 to 130 in walk order.
    for (int x = 0; x < 130; ++x) blocks.push_back(block("minecraft:b" + std::to_string(x), {x, 0, 0}));
    auto bytes = write_sponge(Boundary(0, 0, 0, 130, 1, 1), blocks);
    ASSERT_TRUE(bytes) << bytes.error();
    auto t = parse_tree(*bytes);
    auto data = data_of(t);
    // Numbers 1 to 127 fit in one VarInt byte each; 128, 129 and 130 take two bytes each, giving
    // 127 + 6 bytes.
    ASSERT_EQ(data.size(), 127u + 2 * 3);
    EXPECT_EQ(data[126], 127);
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 127, data.end()),
              (std::vector<std::uint8_t>{0x80, 0x01, 0x81, 0x01, 0x82, 0x01}));
    // The state at x = 127 is the 128th met, so it gets 128, the first number that needs two
    // bytes.
    EXPECT_EQ(palette_of(t).at("minecraft:b127"), 128);

    auto wide = write_sponge(Boundary(0, 0, 0, 40000, 1, 1), {});
    ASSERT_TRUE(wide);
    // A width of 40000 is stored as the 16-bit pattern 0x9C40, read back here as unsigned.
    EXPECT_EQ(static_cast<std::uint16_t>(*schematic_of(parse_tree(*wide)).find("Width")->get<std::int16_t>()), 0x9C40);
}

TEST(SpongeWriter, StreamedDataMatchesTheWholeTree) {
    // An offset box of several pieces of block data, with gaps, explicit air
    // and numbers of more than one byte: the tree read back and encoded again
    // in one piece gives the very bytes written.
    const Boundary box(-40, 3, 17, 70, 40, 30);
    std::vector<Block> blocks;
    int i = 0;
    // Walks the box in XYZ order; every seventh position is left unset and every eleventh of the
    // rest holds explicit air.
    for (auto walk = box.iter(AxisOrder::XYZ); auto p = walk->next(); ++i) {
        if (i % 7 == 0) continue;
        // i % 300 gives at most 300 distinct names.
        blocks.push_back(i % 11 == 0 ? block("minecraft:air", *p) : block("minecraft:b" + std::to_string(i % 300), *p));
    }
    auto bytes = write_sponge(box, blocks);
    ASSERT_TRUE(bytes) << bytes.error();
    auto t = parse_tree(*bytes);
    // Encoding the parsed tree again must give the same bytes, so the streamed output is the same
    // NBT as writing the whole tree at once.
    auto again = nbt::serialize_nbt(t.root);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *bytes);
    // Plain air plus the 300 names give 301 entries.
    EXPECT_EQ(palette_of(t).size(), 301u);
    // Numbers 128 and up take two bytes, so the data has more bytes than the 84,000 positions.
    EXPECT_GT(data_of(t).size(), 70u * 40 * 30);
}

TEST(SpongeWriter, CompleteFlushes) {
    // Counts flush calls and can fail them with EIO; writes are accepted and dropped.
    struct FlushLog final : ByteSink {
        int flushes = 0;
        bool fail = false;
        IoResult<Unit> write(const std::uint8_t*, std::size_t) override { return Unit{}; }
        IoResult<Unit> flush() override {
            ++flushes;
            if (fail) return os_error(EIO);
            return Unit{};
        }
    };
    for (bool fail : {false, true}) {
        auto sink = std::make_unique<FlushLog>();
        FlushLog& log = *sink;
        log.fail = fail;
        SpongeSchematicOutputStream w(std::move(sink), Boundary(0, 0, 0, 1, 1, 1));
        // No blocks are written, yet complete must flush exactly once and return the flush error
        // when there is one.
        auto s = w.complete();
        EXPECT_EQ(log.flushes, 1);
        EXPECT_EQ(s.ok(), !fail);
        if (fail) {
            EXPECT_EQ(s.error(), os_error(EIO).message);
        }
    }
}

TEST(SpongeWriter, Failures) {
    std::vector<std::uint8_t> bytes;
    {
        SpongeSchematicOutputStream w(std::make_unique<MemorySink>(bytes), Boundary(0, 0, 0, 2, 1, 1));
        // The box 2 x 1 x 1 holds x = 0 and 1, so stone is stored and dirt at x = 2 fails.
        std::vector<Block> blocks = {block("minecraft:stone", {1, 0, 0}), block("minecraft:dirt", {2, 0, 0})};
        auto n = w.write(blocks);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), "Position out of bounds and store is not resizable");
        // The block before the failing one stays stored.
        ASSERT_TRUE(w.complete());
        EXPECT_EQ(data_of(parse_tree(bytes)), (std::vector<std::uint8_t>{0, 1}));
    }
    struct Case {
        const char* what;
        Boundary box;
        std::vector<Block> blocks;
        bool broken_sink;
        std::string error;
    };
    // A property value of 70,000 bytes makes the key "minecraft:stone[k=...]" 70,019 bytes, above
    // the 65,535-byte NBT string limit.
    std::string long_value(70'000, 'v');
    // 65535 cubed is 281,462,092,005,375 positions, above the 2,147,483,647 the data can hold, so
    // this case fails before any position is walked.
    std::vector<Case> cases = {
        {"size above 65535", Boundary(0, 0, 0, 65536, 1, 1), {}, false,
         "Sponge: Cannot write Boundary { min_x: 0, min_y: 0, min_z: 0, d_x: 65536, d_y: 1, d_z: 1 }: "
         "sizes must be between 0 and 65535"},
        {"negative size", Boundary(0, 0, 0, 1, -1, 1), {}, false,
         "Sponge: Cannot write Boundary { min_x: 0, min_y: 0, min_z: 0, d_x: 1, d_y: -1, d_z: 1 }: "
         "sizes must be between 0 and 65535"},
        // Refused before the walk: the data could never be encoded.
        {"more positions than the data can hold", Boundary(0, 0, 0, 65535, 65535, 65535), {}, false,
         "Sponge: Cannot write Boundary { min_x: 0, min_y: 0, min_z: 0, d_x: 65535, d_y: 65535, d_z: 65535 }: "
         "its 281462092005375 positions do not fit the block data (at most 2147483647)"},
        {"palette key too long", Boundary(0, 0, 0, 1, 1, 1),
         {Block{make_state(BlockState("minecraft:stone", {{"k", long_value}})), {0, 0, 0}}}, false,
         "Sponge: NBT encoding error: string of 70019 bytes is too long for NBT (at most 65535)"},
        {"sink fails", Boundary(0, 0, 0, 1, 1, 1), {}, true, os_error(ENOSPC).message},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        SpongeSchematicOutputStream w(std::make_unique<MemorySink>(out, c.broken_sink), c.box);
        // These cases all accept the write and fail only in complete.
        ASSERT_TRUE(w.write(c.blocks)) << c.what;
        auto s = w.complete();
        ASSERT_FALSE(s) << c.what;
        EXPECT_EQ(s.error(), c.error) << c.what;
        // Each failure comes before any byte reaches the sink, so the output stays empty; the
        // broken sink keeps nothing either.
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

TEST(SpongeWriter, StatesWithOneTextFormShareAnEntry) {
    // Equal as text, unequal as states: both positions must keep their block.
    auto ab = make_state(BlockState("minecraft:stairs", {{"facing", "north"}, {"half", "top"}}));
    auto ba = make_state(BlockState("minecraft:stairs", {{"half", "top"}, {"facing", "north"}}));
    ASSERT_NE(*ab, *ba);
    auto bytes = write_sponge(Boundary(0, 0, 0, 3, 1, 1), {Block{ab, {0, 0, 0}}, Block{ba, {2, 0, 0}}});
    ASSERT_TRUE(bytes) << bytes.error();
    auto t = parse_tree(*bytes);
    EXPECT_EQ(palette_of(t),
              (std::map<std::string, std::int32_t>{{"minecraft:air", 0}, {"minecraft:stairs[facing=north,half=top]", 1}}));
    // Both stairs share number 1 and the middle position stays air.
    EXPECT_EQ(data_of(t), (std::vector<std::uint8_t>{1, 0, 1}));
    auto got = drain(*std::make_unique<SpongeSchematicInputStream>(source_of(*bytes)));
    ASSERT_TRUE(got) << got.error();
    // Reading back gives both blocks, so neither position lost its block to the shared key.
    EXPECT_EQ(got->size(), 2u);
}

// Each palette key must parse back to a state of the same text form; the
// first that cannot is named and nothing is written.
TEST(SpongeWriter, WritesOnlyKeysThatReadBack) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> pairs;
        bool reads_back;
    };
    // Each state must either read back under its own text form or be refused with a message naming
    // that text.
    const std::vector<Case> cases = {
        {"minecraft:stone", {}, true},
        {"mymod:stone.bricks", {}, true},  // a bare name is taken whole
        {"Stone Block", {}, true},
        {"minecraft:chest", {{"waterlogged", "false"}, {"facing", "north"}}, true},  // pairs come back sorted
        {"minecraft:piston", {{"dir", "+x"}, {"Case_1", "-"}}, true},
        {"minecraft:stone", {{"k", "a=b"}}, false},  // would read back as k=a
        {"mymod:stone ", {}, false},                 // the blank would be trimmed
        {"minecraft:stone ", {{"a", "b"}}, false},
        {"", {}, false},
        {"mymod:a]", {}, false},
        {"create:shaft", {{"axis", "y"}}, false},
        {"minecraft:Stone", {{"a", "b"}}, false},
        {"minecraft:a.b", {{"c", "d"}}, false},
        {"minecraft:water", {{"level", "\xC3\xA9"}}, false},
        {"minecraft:water", {{"level", "1.5"}}, false},
        {"minecraft:water", {{"level", "1,5"}}, false},
        {"minecraft:water", {{"level", "[1"}}, false},
        {"minecraft:water", {{"level", "1]"}}, false},
        {"minecraft:water", {{"level", "1 5"}}, false},
        {"minecraft:water", {{"level", "\"1\""}}, false},
        {"minecraft:water", {{"level", "1/5"}}, false},
        {"minecraft:water", {{"level", "a:b"}}, false},
        {"minecraft:water", {{"level", "1\n"}}, false},
        {"minecraft:water", {{"level", "\x7F"}}, false},
        {"minecraft:water", {{"level", ""}}, false},
        {"minecraft:water", {{"", "1"}}, false},
        {"minecraft:water", {{"le vel", "1"}}, false},
        {"minecraft:stone[axis=y]", {}, false},  // same text form as stone with axis=y
    };
    for (const auto& c : cases) {
        auto s = make_state(BlockState(c.name, c.pairs));
        const std::string text = s->to_string();
        // After a state that reads back, so that the one refused is named.
        std::vector<std::uint8_t> bytes;
        // A box of two: dirt at x = 0 is a state that reads back, and the tested state at x = 1 is
        // written after it.
        SpongeSchematicOutputStream w(std::make_unique<MemorySink>(bytes), Boundary(0, 0, 0, 2, 1, 1));
        ASSERT_TRUE(w.write(std::vector<Block>{block("minecraft:dirt", {0, 0, 0}), Block{s, {1, 0, 0}}}));
        auto done = w.complete();
        if (!c.reads_back) {
            // A refused key fails complete and writes nothing, not even the valid dirt entry.
            ASSERT_FALSE(done) << text;
            EXPECT_EQ(done.error(), "Sponge: Block state " + quoted_text(text) +
                                        " cannot be written so that it reads back as itself; save it in the "
                                        "Mojang format, which stores names and properties apart");
            EXPECT_TRUE(bytes.empty()) << text;
            continue;
        }
        ASSERT_TRUE(done) << text << ": " << done.error();
        auto got = drain(*std::make_unique<SpongeSchematicInputStream>(source_of(bytes)));
        ASSERT_TRUE(got) << text << ": " << got.error();
        // A key that reads back comes out with the same text as the state that was written.
        EXPECT_EQ(*got, (std::vector<Got>{{"minecraft:dirt", {0, 0, 0}}, {text, {1, 0, 0}}})) << text;
    }
}

// Two states sharing one key: whichever comes first, the one that would come
// back as the other is refused rather than saved as it.
TEST(SpongeWriter, RefusesANameThatSpellsOutPairsAfterTheRealState) {
    // One real state with axis=y and one whose name alone spells "minecraft:stone[axis=y]": both
    // have the same text form.
    auto real = make_state(BlockState("minecraft:stone", {{"axis", "y"}}));
    auto spelled = make_state(BlockState("minecraft:stone[axis=y]", {}));
    // Both orders are tried, so the refusal does not depend on which state the walk meets first.
    for (const auto& order : {std::vector<StateRef>{real, spelled}, std::vector<StateRef>{spelled, real}}) {
        std::vector<std::uint8_t> bytes;
        SpongeSchematicOutputStream w(std::make_unique<MemorySink>(bytes), Boundary(0, 0, 0, 2, 1, 1));
        ASSERT_TRUE(w.write(std::vector<Block>{Block{order[0], {0, 0, 0}}, Block{order[1], {1, 0, 0}}}));
        auto done = w.complete();
        ASSERT_FALSE(done);
        // rfind with start 0 tests only that the error begins with the expected text.
        EXPECT_EQ(done.error().rfind("Sponge: Block state \"minecraft:stone[axis=y]\" cannot be written", 0), 0u)
            << done.error();
        EXPECT_TRUE(bytes.empty());
    }
}

TEST(SpongeRoundTrip, ReaderReadsWhatTheWriterWrote) {
    struct Case {
        const char* what;
        Boundary box;
        std::vector<BlockPosition> at;  // inside the box
    };
    std::vector<Case> cases = {
        {"non-zero minimum corner", Boundary(5, -3, 70000, 4, 3, 2), {{5, -3, 70000}, {8, -1, 70001}, {6, -2, 70000}, {7, -3, 70001}}},
        {"negative corner", Boundary(-100, -64, -9, 3, 3, 3), {{-100, -64, -9}, {-98, -62, -7}, {-99, -63, -8}}},
        {"width above 32767", Boundary(0, 0, 0, 40000, 1, 2), {{0, 0, 0}, {32767, 0, 1}, {32768, 0, 0}, {39999, 0, 1}}},
        {"length above 32767", Boundary(-7, 2, 1, 1, 2, 33000), {{-7, 2, 1}, {-7, 3, 32768}, {-7, 2, 33000}}},
        {"height 65535", Boundary(3, 0, 0, 1, 65535, 1), {{3, 65534, 0}, {3, 40000, 0}}},
    };
    // Cases cycle through the states, so the third position of each case (i % 4 == 2) holds
    // cave_air.
    const char* states[] = {"minecraft:stone", "minecraft:oak_stairs[facing=east,half=bottom,shape=straight]",
                            "minecraft:cave_air", "minecraft:dirt"};
    for (const auto& c : cases) {
        std::vector<Block> blocks;
        std::vector<Got> want;
        for (std::size_t i = 0; i < c.at.size(); ++i) {
            blocks.push_back(block(states[i % 4], c.at[i]));
            // The writer drops the minimum corner, so expected positions are relative to the box
            // corner.
            BlockPosition rel{c.at[i].x - c.box.min_x, c.at[i].y - c.box.min_y, c.at[i].z - c.box.min_z};
            // cave_air is never returned by the reader, so it is left out of the expected list.
            if (i % 4 != 2) want.push_back({blocks.back().state->to_string(), rel});
        }
        // The reader returns blocks x first, then y, then z, so the expected list is sorted the
        // same way.
        std::sort(want.begin(), want.end(), [](const Got& a, const Got& b) {
            return std::tie(a.pos.x, a.pos.y, a.pos.z) < std::tie(b.pos.x, b.pos.y, b.pos.z);
        });
        auto bytes = write_sponge(c.box, blocks);
        ASSERT_TRUE(bytes) << c.what << ": " << bytes.error();
        SpongeSchematicInputStream r(source_of(*bytes));
        auto box = r.boundary();
        ASSERT_TRUE(box) << c.what << ": " << box.error();
        EXPECT_EQ(**box, Boundary(0, 0, 0, c.box.d_x, c.box.d_y, c.box.d_z)) << c.what;
        auto got = drain(r);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(*got, want) << c.what;
    }
}

TEST(SpongeRoundTrip, SavesThroughGzipToAFileAndReadsBack) {
    // The save path: reader -> transfer_into -> writer over the gzip chain.
    Fixture f = mixed_fixture(9, 5, 7);
    const auto want = full_walk(f);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("quarrix_sponge_" + std::to_string(::getpid()) + ".schem")).string();
    {
        auto in = reader_of(sponge_tree(f, Layout::Flat));
        auto box = in->boundary();
        ASSERT_TRUE(box);
        auto sink = create_file_sink(path);
        ASSERT_TRUE(sink);
        // Both sizes of the reader's box are passed to the writer, so the saved file keeps the
        // same size.
        auto out = std::make_unique<SpongeSchematicOutputStream>(make_gzip_encoding_chain(std::move(sink).value()), **box);
        // transfer_into takes ownership of the writer and moves every block from the reader into
        // it.
        auto moved = in->transfer_into(std::move(out));
        ASSERT_TRUE(moved) << moved.error();
    }
    auto src = open_file_source(path);
    ASSERT_TRUE(src);
    SpongeSchematicInputStream back(make_gzip_decoding_chain(std::move(src).value()));
    auto got = drain(back);
    // The file is removed before any assertion can return early, so a failure does not leave it
    // behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(**back.boundary(), Boundary(0, 0, 0, 9, 5, 7));
}

TEST(SpongeSamples, RealFilesRead) {
    namespace fs = std::filesystem;
    // The samples directory comes from a build macro; the test skips when it is absent or holds no
    // Sponge files.
    const fs::path root = QUARRIX_SAMPLES_DIR;
    if (!fs::is_directory(root)) GTEST_SKIP() << "no samples";
    std::vector<fs::path> files;
    for (const char* dir : {"sponge1", "sponge2", "sponge3"}) {
        if (!fs::is_directory(root / dir)) continue;
        for (const auto& e : fs::directory_iterator(root / dir)) files.push_back(e.path());
    }
    if (files.empty()) GTEST_SKIP() << "no Sponge samples";
    // Sorting gives a fixed file order across file systems.
    std::sort(files.begin(), files.end());
    // Its palette keys lack the namespace that the block-state text needs
    // before brackets, so the palette step refuses it.
    const std::map<std::string, std::string> refused = {
        {"valence_example.schem", "Sponge: Failed to process palette: Malformed BlockState string: "},
    };
    // A real editor wrote it: one position and no entry, so no block.
    const std::string empty = "fawe_test_v1_empty.schem";
    for (const auto& file : files) {
        auto src = open_file_source(file.string());
        ASSERT_TRUE(src) << file;
        quarrix::testing::CapturedLog log;
        // Sample files are gzip-compressed, so they are read through the gzip decoding chain.
        SpongeSchematicInputStream r(make_gzip_decoding_chain(std::move(src).value()));
        auto box = r.boundary();
        if (auto it = refused.find(file.filename().string()); it != refused.end()) {
            ASSERT_FALSE(box) << file;
            // Only the start of the error is compared, since the rest names the key that failed.
            EXPECT_EQ(box.error().rfind(it->second, 0), 0u) << box.error();
            continue;
        }
        if (!box) {
            ADD_FAILURE() << file << ": " << box.error();
            continue;
        }
        auto got = drain(r);
        if (!got) {
            ADD_FAILURE() << file << ": " << got.error();
            continue;
        }
        // No file may yield more blocks than its box has positions.
        EXPECT_LE(got->size(), static_cast<std::size_t>((**box).volume())) << file;
        if (file.filename() == empty) {
            EXPECT_TRUE(got->empty());
            // That file has one position and no data entries, so it returns no block and logs
            // exactly one short-data warning.
            EXPECT_EQ(log.lines(), std::vector<std::string>{
                                       "W Sponge: Block data has 0 entries for 1 positions; the rest are empty"});
        } else {
            // Every other sample must read without any warning.
            EXPECT_EQ(log.lines(), std::vector<std::string>{}) << file;
        }
    }
}
