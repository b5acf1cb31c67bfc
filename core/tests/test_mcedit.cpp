/*
 * Tests the MCEdit schematic reader by building NBT compounds in memory, encoding them, and
 * reading them back through MCEditSchematicInputStream as position-and-state text. The first
 * boundary() or read() call runs a header step. That step checks the tags in a fixed order,
 * computes the volume and installs a block store, and it resolves each distinct identifier/data
 * pair, logging one line per pair. Later read() calls walk the box in x, then y, then z order and
 * skip air. A process-wide log sink and interrupt poll are swapped in by some tests and must be
 * restored afterwards, because every later test shares them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/interrupt.h"
#include "common/log.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "nbt_build.h"
#include "quiet_log.h"
#include "stream/mcedit_reader.h"

using namespace quarrix;
using namespace quarrix::testing_nbt;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Sizes are written as shorts, so zero and negative sizes can be encoded. "Blocks" and "Data" are
// taken as given, so their lengths can disagree with the volume on purpose.
nbt::Compound schematic(std::int16_t w, std::int16_t h, std::int16_t l, Bytes blocks, Bytes data) {
    return compound({{"Width", tag_short(w)},
                     {"Height", tag_short(h)},
                     {"Length", tag_short(l)},
                     {"Materials", tag_string("Alpha")},
                     {"Blocks", tag_bytes(std::move(blocks))},
                     {"Data", tag_bytes(std::move(data))}});
}

// Each call gives a fresh reader over its own encoded bytes, so its header step has not run yet.
std::unique_ptr<MCEditSchematicInputStream> reader_of(const nbt::Compound& root) {
    return std::make_unique<MCEditSchematicInputStream>(source_of(encode(root)));
}

// Every block, read in calls of `batch`, checking the end is reported again.
std::vector<Block> read_all(SchematicInputStream& r, std::size_t batch) {
    // Blocks are appended to one vector across all calls, so the result is the whole stream in the
    // order the reader returns it.
    std::vector<Block> out;
    for (;;) {
        auto got = r.read(out, batch);
        EXPECT_TRUE(got.ok()) << got.error();
        // An empty count means end of stream. Any other successful read must add between 1 and
        // `batch` blocks, so a reader that returns 0 before the end fails here.
        if (!got.ok() || !*got) break;
        EXPECT_GE(**got, 1u);
        EXPECT_LE(**got, batch);
    }
    auto again = r.read(out, batch);
    EXPECT_TRUE(again.ok() && !*again);
    return out;
}

// Gives "(x, y, z) name[props]". Comparisons go through this text, which is why the tests can list
// expected blocks as plain strings.
std::string describe(const Block& b) {
    return b.position.to_string() + " " + b.state->to_string();
}

std::vector<std::string> describe_all(const std::vector<Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(describe(b));
    return out;
}

}  // namespace

TEST(MCEditReader, HeaderFailures) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
        bool prefix_only;  // the NBT reader's own text follows
        bool installs;     // store left in place: every later call is refused
    };

    // Copies the compound with the tag under `key` either removed (empty replacement) or swapped
    // for `replacement`. All other members are copied unchanged.
    auto without = [](nbt::Compound c, const char* key, std::optional<nbt::Tag> replacement) {
        nbt::Compound out;
        for (const auto& [k, v] : c) {
            if (k != key) out.insert(k, v);
            else if (replacement) out.insert(k, *replacement);
        }
        return out;
    };
    const nbt::Compound good = schematic(1, 1, 1, {1}, {0});
    // Cutting the last three bytes makes the NBT reader fail partway through the root.
    Bytes truncated = encode(good);
    truncated.resize(truncated.size() - 3);
    // The root is written as a String tag rather than a compound, so the reader must reject it
    // before looking for any size tag.
    const Bytes string_root = Raw().named(nbt::TagType::String, "").name("x").b;

    nbt::Compound bad_name = good;
    bad_name.insert("BlockIds", tag_compound({{"custom:thing[a=b]", tag_string("1")}}));
    // The expected text is whatever the state parser reports for the same key, so this case
    // follows that parser's wording instead of fixing a message here.
    const std::string bad_name_message = BlockState::from_string("custom:thing[a=b]").error();

    // 2048 * 2048 * 1 = 4194304 bytes per array. With a length of 1025 the volume is 4194304 *
    // 1025 = 4299161600, which is above 2^32. The message must show that full value, so the volume
    // cannot be computed in 32 bits.
    const Bytes big(4194304, 0);

    // Cases marked `installs` fail only after the arrays have been read: a zero volume, a length
    // mismatch, or a bad BlockIds name. Tag and NBT faults fail before that point.
    const Case cases[] = {
        {"truncated", truncated, "MCEdit: Failed to read NBT data: ", true, false},
        {"root not a compound", string_root, "MCEdit: Failed to read NBT data: ", true, false},
        // A root whose first member is a list of 10,000,001 Bytes, cut short.
        {"list past the NBT limit", Bytes{10, 0, 0, 9, 0, 1, 'E', 1, 0x00, 0x98, 0x96, 0x81},
         "MCEdit: Failed to read NBT data: size (10000001) greater than max sequence length (10000000)", false, false},
        {"Width as Int", encode(without(good, "Width", tag_int(1))),
         "MCEdit: Missing or invalid 'Width' tag", false, false},
        {"no Height", encode(without(good, "Height", std::nullopt)),
         "MCEdit: Missing or invalid 'Height' tag", false, false},
        {"Length as Byte", encode(without(good, "Length", tag_byte(1))),
         "MCEdit: Missing or invalid 'Length' tag", false, false},
        {"Blocks as Int Array", encode(without(good, "Blocks", tag_ints({1}))),
         "MCEdit: Missing or invalid 'Blocks' tag", false, false},
        {"no Data", encode(without(good, "Data", std::nullopt)),
         "MCEdit: Missing or invalid 'Data' tag", false, false},
        {"zero width", encode(schematic(0, 1, 1, {}, {})),
         "MCEdit: Boundary volume is zero, cannot read blocks", false, true},
        {"arrays differ", encode(schematic(2, 1, 1, {1, 1}, {0})),
         "MCEdit: 'Blocks' and 'Data' arrays must be the same length", false, true},
        {"negative width", encode(schematic(-1, 1, 1, {1}, {0})),
         "MCEdit: 'Blocks' array length 1 does not match expected volume -1", false, true},
        {"volume past 32 bits", encode(schematic(2048, 2048, 1025, big, big)),
         "MCEdit: 'Blocks' array length 4194304 does not match expected volume 4299161600", false,
         true},
        {"bad BlockIds name", encode(bad_name), bad_name_message, false, true},
        // Several faults at once: the first check in order decides.
        {"Width before Height and Blocks",
         encode(without(without(without(good, "Blocks", std::nullopt), "Height", std::nullopt),
                        "Width", tag_int(1))),
         "MCEdit: Missing or invalid 'Width' tag", false, false},
        {"sizes before arrays", encode(without(without(good, "Data", std::nullopt), "Length",
                                               std::nullopt)),
         "MCEdit: Missing or invalid 'Length' tag", false, false},
        {"zero volume before array lengths", encode(schematic(3, 0, 1, {1, 1}, {0})),
         "MCEdit: Boundary volume is zero, cannot read blocks", false, true},
        {"arrays differ before volume", encode(schematic(5, 1, 1, {1, 1}, {0})),
         "MCEdit: 'Blocks' and 'Data' arrays must be the same length", false, true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new reader per case, so no case sees state left behind by another.
        MCEditSchematicInputStream r(source_of(c.bytes));
        auto first = r.boundary();
        ASSERT_FALSE(first.ok());
        if (c.prefix_only)
            EXPECT_TRUE(first.error().starts_with(c.message)) << first.error();
        else
            EXPECT_EQ(first.error(), c.message);

        // A failure before the store exists leaves the header step to run
        // again, over what is left of the input (here: nothing).
        std::vector<Block> out;
        // How this second call fails shows whether the first failure left the store installed. If
        // it did, the reader refuses with a fixed message. If it did not, the header step reads
        // again from the consumed input and fails in the NBT reader.
        auto second = r.read(out, 10);
        ASSERT_FALSE(second.ok());
        if (c.installs)
            EXPECT_EQ(second.error(), "MCEdit: Blocks have already been read, cannot read NBT header");
        else
            EXPECT_TRUE(second.error().starts_with("MCEdit: Failed to read NBT data: "))
                << second.error();
        // Neither failure path may append a block.
        EXPECT_TRUE(out.empty());
    }
}

// "AddBlocks" given as an Int Array and "BlockIds" given as a String are skipped instead of
// reported. The one block 1:0 then resolves through the table.
TEST(MCEditReader, OptionalTagsOfTheWrongTypeAreIgnored) {
    nbt::Compound root = schematic(1, 1, 1, {1}, {0});
    root.insert("AddBlocks", tag_ints({0x0F}));
    root.insert("BlockIds", tag_string("1"));
    auto r = reader_of(root);
    EXPECT_EQ(describe_all(read_all(*r, 10)), std::vector<std::string>{"(0, 0, 0) minecraft:stone"});
}

TEST(MCEditReader, AddBlocksNibbles) {
    const std::vector<std::int8_t> blocks = {0, 0, 0, 0, -1, -1};
    const std::vector<std::int8_t> add = {0, 0, 0x21};
    const std::vector<std::int8_t> short_add = {0x21};
    // The identifier is the nibble shifted left 8 plus the unsigned Blocks byte. Position i uses
    // AddBlocks byte i / 2: the low nibble for even i, the high nibble for odd i. Position 4 reads
    // byte 2 = 0x21, low nibble 1, so 256 + 255 = 511.
    EXPECT_EQ(MCEditSchematicInputStream::read_block_id(blocks, 4, &add), 511);
    // Odd position 5 takes the high nibble 2 of 0x21, so 512 + 255 = 767.
    EXPECT_EQ(MCEditSchematicInputStream::read_block_id(blocks, 5, &add), 767);
    EXPECT_EQ(MCEditSchematicInputStream::read_block_id(blocks, 5, nullptr), 255);
    // Byte 5 / 2 = 2 lies past the one-byte array, so it counts as 0 and the identifier stays 255.
    EXPECT_EQ(MCEditSchematicInputStream::read_block_id(blocks, 5, &short_add), 255);
    // Byte 0 = 0x21 has high nibble 2. Over the zero Blocks byte at position 1 this gives 512.
    EXPECT_EQ(MCEditSchematicInputStream::read_block_id(blocks, 1, &short_add), 512);

    {
        // Positions 0 to 3 have identifier 0 and produce no block. Only the two extended
        // identifiers, matched by the BlockIds map, come back.
        nbt::Compound root = schematic(6, 1, 1, {0, 0, 0, 0, 0xFF, 0xFF}, Bytes(6, 0));
        root.insert("AddBlocks", tag_bytes({0, 0, 0x21}));
        root.insert("BlockIds", tag_compound({{"minecraft:gold_block", tag_string("511")},
                                              {"minecraft:iron_block", tag_string("767")}}));
        auto r = reader_of(root);
        EXPECT_EQ(describe_all(read_all(*r, 10)),
                  (std::vector<std::string>{"(4, 0, 0) minecraft:gold_block",
                                            "(5, 0, 0) minecraft:iron_block"}));
    }
    {
        // One AddBlocks byte for six positions: the rest count as 0.
        nbt::Compound root = schematic(6, 1, 1, {1, 1, 1, 1, 0xFF, 0xFF}, Bytes(6, 0));
        // Byte 0x11 gives +256 to positions 0 and 1, so 1 becomes 257 and resolves to gold_block.
        // Positions 2 to 5 lie past the array: 1 stays stone, and 255 with data 0 goes through the
        // rule for 255.
        root.insert("AddBlocks", tag_bytes({0x11}));
        root.insert("BlockIds", tag_compound({{"minecraft:gold_block", tag_string("257")}}));
        auto r = reader_of(root);
        EXPECT_EQ(describe_all(read_all(*r, 10)),
                  (std::vector<std::string>{
                      "(0, 0, 0) minecraft:gold_block", "(1, 0, 0) minecraft:gold_block",
                      "(2, 0, 0) minecraft:stone", "(3, 0, 0) minecraft:stone",
                      "(4, 0, 0) minecraft:structure_block[mode=save]",
                      "(5, 0, 0) minecraft:structure_block[mode=save]"}));
    }
}

TEST(MCEditReader, ArraysLaidOutYzxComeBackXyz) {
    {
        // Index = (y * l + z) * w + x. With w = 2 and l = 2, position (0, 0, 1) is index 2, which
        // holds 3 (dirt), and (1, 0, 0) is index 1, which holds 2 (grass_block).
        auto r = reader_of(schematic(2, 1, 2, {1, 2, 3, 4}, {0, 0, 0, 0}));
        EXPECT_EQ(describe_all(read_all(*r, 1)),
                  (std::vector<std::string>{
                      "(0, 0, 0) minecraft:stone", "(0, 0, 1) minecraft:dirt",
                      "(1, 0, 0) minecraft:grass_block", "(1, 0, 1) minecraft:cobblestone"}));
    }
    {
        // Unequal sizes on all three axes, each identifier named after its index.
        const int w = 3, h = 2, l = 4;
        Bytes blocks;
        nbt::Compound ids;
        // Identifier i + 1 is named b<i>, so each returned name tells which array index the reader
        // used.
        for (int i = 0; i < w * h * l; ++i) {
            blocks.push_back(static_cast<std::uint8_t>(i + 1));
            ids.insert("minecraft:b" + std::to_string(i), tag_string(std::to_string(i + 1)));
        }
        nbt::Compound root = schematic(w, h, l, blocks, Bytes(blocks.size(), 0));
        root.insert("BlockIds", nbt::Tag{ids});
        auto r = reader_of(root);
        // A batch of 5 over 24 blocks leaves a partial final read.
        const auto got = read_all(*r, 5);
        ASSERT_EQ(got.size(), blocks.size());
        std::size_t n = 0;
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < h; ++y)
                for (int z = 0; z < l; ++z, ++n) {
                    EXPECT_EQ(got[n].position, (BlockPosition{x, y, z}));
                    // The expected index uses the same YZX formula while the loops run in XYZ
                    // order, so any swap of axes or strides shows up as a wrong name.
                    EXPECT_EQ(got[n].state->name(),
                              "minecraft:b" + std::to_string((y * l + z) * w + x));
                }
    }
}

namespace {

// What the installed log sink was given, as "D text" or "W text".
std::vector<std::string> logged;
// Every level other than Debug is recorded as "W".
void capture_line(LogLevel level, std::string_view line) {
    logged.push_back((level == LogLevel::Debug ? "D " : "W ") + std::string(line));
}

// The sink is process-wide. TearDown puts the quiet sink back so that later tests do not append to
// `logged`.
class MCEditLog : public ::testing::Test {
protected:
    void SetUp() override {
        logged.clear();
        set_log_sink(capture_line);
    }
    void TearDown() override { set_log_sink(quarrix::testing::drop_log_line); }
};

// A host whose log handler failed stops the work through its interrupt poll.
bool stop_after_a_line() { return !logged.empty(); }

}  // namespace

TEST_F(MCEditLog, ResolutionSourcesAndTheirLines) {
    // granite, unknown x2, rule-converted stairs x2, data 0x37 on stone, empty, cobblestone
    nbt::Compound root =
        schematic(8, 1, 1, {1, 36, 36, 53, 53, 1, 0, 4}, {1, 0, 0, 2, 2, 0x37, 5, 0});
    auto r = reader_of(root);
    ::testing::internal::CaptureStdout();
    // All resolution lines are written during the header step, before any read() call, and none of
    // them goes to standard output.
    auto b = r->boundary();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(b.ok()) << b.error();
    // One line per distinct pair, rule conversions at debug, air at warning.
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "W MCEdit: Warning - Unrecognized block ID 36 with data 0, treating as air",
                          "D MCEdit: Converted legacy block ID 53 with data 2 to modern state BlockState { "
                          "name: \"minecraft:oak_stairs\", properties: [(\"facing\", \"south\"), (\"half\", "
                          "\"bottom\"), (\"shape\", \"straight\")] }",
                          "D MCEdit: Converted legacy block ID 1 with data 7 to modern state BlockState { "
                          "name: \"minecraft:stone\", properties: [] }"}));

    // The header already resolved every pair, so reading the blocks adds no line.
    logged.clear();
    const auto got = read_all(*r, 3);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(describe_all(got),
              (std::vector<std::string>{
                  "(0, 0, 0) minecraft:granite",
                  "(3, 0, 0) minecraft:oak_stairs[facing=south,half=bottom,shape=straight]",
                  "(4, 0, 0) minecraft:oak_stairs[facing=south,half=bottom,shape=straight]",
                  "(5, 0, 0) minecraft:stone", "(7, 0, 0) minecraft:cobblestone"}));
    ASSERT_EQ(got.size(), 5u);
    // Both stairs positions hold the same state pointer: one state is made per pair and then
    // shared.
    EXPECT_EQ(got[1].state.get(), got[2].state.get());  // one state per pair
}

TEST_F(MCEditLog, WithoutASinkLinesGoToStandardError) {
    // With no sink installed, lines go to standard error, each ending in a newline.
    set_log_sink(nullptr);
    auto r = reader_of(schematic(2, 1, 1, {36, 1}, {0, 0}));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(r->boundary().ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, "MCEdit: Warning - Unrecognized block ID 36 with data 0, treating as air\n");
}

TEST_F(MCEditLog, AHostThatStopsAtALineStopsTheHeaderStep) {
    // The poll answers true once a line has been logged. It is cleared before the checks so that a
    // failed assertion cannot leave it installed for later tests.
    set_interrupt_poll(stop_after_a_line);
    auto r = reader_of(schematic(3, 1, 1, {1, 36, 1}, {0, 0, 0}));
    auto b = r->boundary();
    set_interrupt_poll(nullptr);
    ASSERT_FALSE(b.ok());
    // The header step returns the interrupt message instead of a boundary.
    EXPECT_EQ(b.error(), INTERRUPTED_MESSAGE);
    EXPECT_EQ(logged.size(), 1u);
}

// Each level is asked about once per read, and a level that nobody takes
// gets no line.
TEST(MCEditReader, AsksOncePerLevelAndLogsOnlyWhatIsTaken) {
    // Two pairs converted by rule, two unknown, each twice; then granite.
    const nbt::Compound root =
        schematic(9, 1, 1, {53, 1, 36, 36, 53, 1, 36, 36, 1}, {2, 7, 0, 1, 2, 7, 0, 1, 1});
    // Expected text for the two rule conversions (53:2 and 1:7), each logged once although each
    // appears twice.
    const std::vector<std::string> debug = {
        "D MCEdit: Converted legacy block ID 53 with data 2 to modern state BlockState { name: "
        "\"minecraft:oak_stairs\", properties: [(\"facing\", \"south\"), (\"half\", \"bottom\"), "
        "(\"shape\", \"straight\")] }",
        "D MCEdit: Converted legacy block ID 1 with data 7 to modern state BlockState { name: "
        "\"minecraft:stone\", properties: [] }"};
    const std::vector<std::string> warning = {
        "W MCEdit: Warning - Unrecognized block ID 36 with data 0, treating as air",
        "W MCEdit: Warning - Unrecognized block ID 36 with data 1, treating as air"};
    struct Case {
        bool debug, warning;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {true, true, {debug[0], debug[1], warning[0], warning[1]}},
        {false, true, warning},
        {true, false, debug},
        {false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "debug " << c.debug << ", warning " << c.warning);
        // The captured log enables only the chosen levels and counts how often each level is asked
        // about.
        quarrix::testing::CapturedLog log(c.debug, c.warning);
        // The counts add up over both fresh readers, so after read n each level has been asked
        // exactly n times, whether or not it is enabled.
        for (int read = 1; read <= 2; ++read) {
            log.lines().clear();
            auto r = reader_of(root);
            EXPECT_EQ(read_all(*r, 4).size(), 5u);
            EXPECT_EQ(log.lines(), c.lines);
            EXPECT_EQ(log.asked(LogLevel::Debug), read);
            EXPECT_EQ(log.asked(LogLevel::Warning), read);
        }
    }
    // A file that needs no line asks nothing.
    quarrix::testing::CapturedLog log;
    // Stone and cobblestone resolve from the table, so neither level is asked at all.
    EXPECT_EQ(read_all(*reader_of(schematic(2, 1, 1, {1, 4}, {0, 0})), 4).size(), 2u);
    EXPECT_EQ(log.asked(LogLevel::Debug) + log.asked(LogLevel::Warning), 0);
}

namespace {

// The blocks that a walk of the whole box in XYZ order meets: every position
// whose identifier is not 0 and whose pair is not read as air, as
// describe() gives them. `names` holds each pair's state text, "" for air.
std::vector<std::string> full_walk(int w, int h, int l, const Bytes& blocks, const Bytes& data,
                                   const Bytes* add, const std::map<int, std::string>& names) {
    // Signed copies match the types the reader passes to read_block_id, so the model computes
    // identifiers exactly as the reader does.
    const std::vector<std::int8_t> low(blocks.begin(), blocks.end());
    const std::vector<std::int8_t> high = add ? std::vector<std::int8_t>(add->begin(), add->end())
                                              : std::vector<std::int8_t>{};
    std::vector<std::string> out;
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y)
            for (int z = 0; z < l; ++z) {
                const std::size_t i = (static_cast<std::size_t>(y) * l + z) * w + x;
                const std::int32_t id = MCEditSchematicInputStream::read_block_id(low, i, add ? &high : nullptr);
                if (id == 0) continue;
                // `at` throws on a pair missing from `names`, which fails the test instead of
                // silently skipping a block. Only the low nibble of data counts.
                const std::string& name = names.at(id * 16 + (data[i] & 15));
                if (!name.empty()) out.push_back(BlockPosition{x, y, z}.to_string() + " " + name);
            }
    return out;
}

}  // namespace

// A few blocks scattered over a box of many pages come back as the walk of
// the whole box meets them, whatever the batch; identifiers above 255 too,
// from a zero "Blocks" byte and an "AddBlocks" nibble, also where a short
// "AddBlocks" ends.
TEST(MCEditReader, SparseBoxGivesTheBlocksOfTheFullWalk) {
    // 300 * 20 * 300 = 1,800,000 positions, which spans many pages.
    const int w = 300, h = 20, l = 300;
    const std::size_t volume = static_cast<std::size_t>(w) * h * l;
    Bytes blocks(volume, 0), data(volume, 0);
    // stone, cobblestone, an unknown id (air), stairs by rule, granite.
    const std::uint8_t ids[] = {1, 4, 36, 53, 1};
    const std::uint8_t values[] = {0, 0, 0, 2, 1};
    // Gaps of 997 to 1009 positions cycle through the five pairs. The high nibble 0xA0 is set so
    // the test checks that it is ignored.
    for (std::size_t i = 3, k = 0; i < volume; i += 997 + k % 13, ++k) {
        blocks[i] = ids[k % 5];
        data[i] = static_cast<std::uint8_t>(0xA0 | values[k % 5]);  // high nibble ignored
    }
    // The box's last position, on the last page.
    blocks[volume - 1] = 4;
    // Half as long as the volume needs: nibbles of both parities, some over
    // a zero "Blocks" byte (256, 512), some over a block (257, 260).
    Bytes add(volume / 4, 0);
    // Byte j covers positions 2j (low nibble) and 2j + 1 (high nibble). 0x21 adds 256 at 2j and
    // 512 at 2j + 1. 0x10 adds 256 only at 2j + 1.
    for (std::size_t j = 5; j < add.size(); j += 1231) add[j] = j % 3 == 0 ? 0x21 : 0x10;
    const std::map<int, std::string> names = {
        {1 * 16, "minecraft:stone"},
        {4 * 16, "minecraft:cobblestone"},
        {36 * 16, ""},
        {53 * 16 + 2, "minecraft:oak_stairs[facing=south,half=bottom,shape=straight]"},
        {1 * 16 + 1, "minecraft:granite"},
        {256 * 16, "minecraft:gold_block"},
        {257 * 16, "minecraft:gold_block"},
        {260 * 16, "minecraft:gold_block"},
        {512 * 16, "minecraft:iron_block"}};
    const nbt::Tag ids_map = tag_compound({{"minecraft:gold_block", tag_string("256")},
                                           {"minecraft:iron_block", tag_string("512")}});
    const std::size_t without_add = full_walk(w, h, l, blocks, data, nullptr, names).size();
    // Guards the fill itself: the box must hold more than 1000 visible blocks, otherwise the
    // comparison proves little.
    ASSERT_GT(without_add, 1000u);
    for (bool with_add : {false, true}) {
        const auto want = full_walk(w, h, l, blocks, data, with_add ? &add : nullptr, names);
        if (with_add) {
            // More than 300 extra blocks must come from nibbles over zero Blocks bytes, so the
            // AddBlocks path is really used.
            ASSERT_GT(want.size(), without_add + 300);
        }
        // Batches of 1, 7 and 4096 must give the same sequence, including across page ends.
        for (std::size_t batch : {1u, 7u, 4096u}) {
            SCOPED_TRACE(::testing::Message() << "AddBlocks " << with_add << ", batch " << batch);
            nbt::Compound root = schematic(w, h, l, blocks, data);
            if (with_add) {
                root.insert("AddBlocks", tag_bytes(add));
                root.insert("BlockIds", ids_map);
            }
            EXPECT_EQ(describe_all(read_all(*reader_of(root), batch)), want);
        }
    }
}

TEST(MCEditReader, BlockIdsMap) {
    nbt::Compound root = schematic(6, 1, 1, {1, 1, 4, 7, 2, 5}, {0, 3, 0, 0, 0, 0});
    // Only string values are used, and only as decimal text. "+7" is taken as 7. An Int tag, "4x",
    // "", "-" and a value above 32 bits are ignored, so 4294967298 does not wrap to 2.
    root.insert("BlockIds",
                tag_compound({{"minecraft:oak_planks", tag_string("1")},
                              {"minecraft:gold_block", tag_int(4)},
                              {"minecraft:iron_block", tag_string("4x")},
                              {"minecraft:glass", tag_string("+7")},
                              {"minecraft:diamond_block", tag_string("4294967298")},
                              {"minecraft:emerald_block", tag_string("")},
                              {"minecraft:bricks", tag_string("-")}}));
    auto r = reader_of(root);
    // A mapped identifier applies to every data value: 1:3 becomes oak_planks too. Identifiers
    // that are not mapped (4, 2, 5) fall back to the table.
    EXPECT_EQ(describe_all(read_all(*r, 10)),
              (std::vector<std::string>{
                  "(0, 0, 0) minecraft:oak_planks", "(1, 0, 0) minecraft:oak_planks",
                  "(2, 0, 0) minecraft:cobblestone", "(3, 0, 0) minecraft:glass",
                  "(4, 0, 0) minecraft:grass_block", "(5, 0, 0) minecraft:oak_planks"}));
}

// Where a rule reads the data value it decides ahead of the table's exact
// key, data 0 included; values the game never wrote keep the table's name.
TEST(MCEditReader, RulesDecideTheValuesTheGameWrote) {
    // to_string lists properties sorted by key, so the lever shows face before facing.
    const struct {
        std::uint8_t id, data;
        const char* state;
    } cases[] = {
        {53, 0, "minecraft:oak_stairs[facing=east,half=bottom,shape=straight]"},
        {86, 0, "minecraft:carved_pumpkin[facing=south]"},
        {69, 0, "minecraft:lever[face=ceiling,facing=west,powered=false]"},
        {145, 1, "minecraft:anvil[facing=west]"},
        {31, 0, "minecraft:dead_bush"},
        {43, 2, "minecraft:petrified_oak_slab[type=double]"},
        {93, 0, "minecraft:repeater[delay=1,facing=south,powered=false]"},
        {62, 0, "minecraft:furnace"},
        {76, 0, "minecraft:redstone_torch"},
        {218, 0, "minecraft:observer[facing=down,powered=false]"},
        {229, 0, "minecraft:shulker_box[facing=down]"},
        {255, 0, "minecraft:structure_block[mode=save]"},
        {84, 1, "minecraft:jukebox[has_record=true]"},
        {35, 14, "minecraft:red_wool"},
    };
    Bytes ids, data;
    for (const auto& c : cases) {
        ids.push_back(c.id);
        data.push_back(c.data);
    }
    // One row along x, so the blocks come back in the order of the cases.
    auto r = reader_of(schematic(static_cast<std::int16_t>(ids.size()), 1, 1, ids, data));
    const auto got = read_all(*r, 64);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].state->to_string(), cases[i].state)
            << int(cases[i].id) << ":" << int(cases[i].data);
    }
}

TEST(MCEditReader, EmptyContentAndZeroCountReads) {
    // All identifiers are 0, so no block is returned whatever the data nibble holds.
    auto r = reader_of(schematic(2, 3, 4, Bytes(24, 0), Bytes(24, 7)));
    std::vector<Block> out;
    // A count of 0 succeeds with 0 and does not end the stream. The next read reports the end.
    auto zero = r->read(out, 0);
    ASSERT_TRUE(zero.ok()) << zero.error();
    EXPECT_EQ(*zero, ReadCount{0});
    auto end = r->read(out, 10);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, END_OF_STREAM);
    auto b = r->boundary();
    ASSERT_TRUE(b.ok() && *b);
    // The boundary reports the origin and the three sizes from the header.
    EXPECT_EQ(**b, Boundary(0, 0, 0, 2, 3, 4));
    EXPECT_TRUE(out.empty());

    // Two negative sizes give a positive volume but a box without positions.
    auto negative = reader_of(schematic(-2, -3, 1, Bytes(6, 1), Bytes(6, 0)));
    auto none = negative->read(out, 10);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(*none, END_OF_STREAM);
    auto nb = negative->boundary();
    ASSERT_TRUE(nb.ok() && *nb);
    EXPECT_EQ(**nb, Boundary(0, 0, 0, -2, -3, 1));

    // A zero-count read still runs the header step.
    auto bad = reader_of(schematic(0, 3, 4, {}, {}));
    // Even a zero-count read runs the header step, so its validation error surfaces here.
    auto failed = bad->read(out, 0);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "MCEdit: Boundary volume is zero, cannot read blocks");
}

TEST(MCEditReader, ArraysLongerThanTheListLimitAreRead) {
    // 10,050,000 positions, one block in the last of them.
    const std::size_t volume = 250 * 200 * 201;
    Bytes blocks(volume, 0);
    blocks.back() = 1;
    auto r = reader_of(schematic(250, 200, 201, std::move(blocks), Bytes(volume, 0)));
    // Index (199 * 201 + 200) * 250 + 249 = volume - 1, the last byte, which is read back as (249,
    // 199, 200).
    EXPECT_EQ(describe_all(read_all(*r, 1024)), (std::vector<std::string>{"(249, 199, 200) minecraft:stone"}));
}

TEST(MCEditReader, RealSamples) {
    const std::filesystem::path root(QUARRIX_SAMPLES_DIR);
    // Sample files are optional, and the test skips when the directory is absent.
    if (!std::filesystem::is_directory(root / "mcedit")) GTEST_SKIP() << "no samples";

    // Files other than these read to the end without error.
    const std::map<std::string, std::string> failing = {
        {"mcedit/pymclevel_creativeinabox_intdims.schematic",
         "MCEdit: Missing or invalid 'Width' tag"},
        {"mcedit/fawe_test_addblocks_empty.mce",
         "MCEdit: 'Blocks' array length 0 does not match expected volume 1"},
    };
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(root / "mcedit")) files.push_back(e.path());
    // These large files are added only where present.
    for (const char* f : {"large/pymclevel_station.schematic",
                          "large/mapmaker_pumpkinstand.schematic",
                          "large/pymclevel_filename_500x50x500.schematic"})
        if (std::filesystem::exists(root / f)) files.push_back(root / f);

    for (const auto& path : files) {
        const std::string rel = std::filesystem::relative(path, root).string();
        SCOPED_TRACE(rel);
        auto src = open_file_source(path.string());
        ASSERT_TRUE(src.ok());
        // Samples go through the gzip decoding chain before NBT parsing.
        MCEditSchematicInputStream r(make_gzip_decoding_chain(std::move(src).value()));
        ::testing::internal::CaptureStdout();
        // Standard output is captured and thrown away, so any printing by the reader does not
        // reach the test log.
        auto blocks = r.read_to_end_into_vec();
        ::testing::internal::GetCapturedStdout();
        auto it = failing.find(rel);
        // Listed files must fail with a message that starts with the given text; the remainder is
        // not checked.
        if (it != failing.end()) {
            ASSERT_FALSE(blocks.ok());
            EXPECT_TRUE(blocks.error().starts_with(it->second)) << blocks.error();
            continue;
        }
        ASSERT_TRUE(blocks.ok()) << blocks.error();
        EXPECT_FALSE(blocks->empty());
        auto b = r.boundary();
        ASSERT_TRUE(b.ok() && *b);
        // Every block a sample returns must lie inside its reported boundary.
        for (const auto& block : *blocks) ASSERT_TRUE((*b)->contains(block.position));
    }
}
