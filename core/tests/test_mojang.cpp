/*
 * Tests a reader and a writer for the structure format: an NBT root compound holding a size list,
 * a palette list and a blocks list. Reader tests build files byte by byte with NbtBytes helpers
 * and wrap them in a MojangSchematicInputStream over an in-memory source. They then drain it into
 * text: block states and positions, per-call counts, or the error text. Writer tests feed blocks
 * to MojangSchematicOutputStream over a MemorySink whose shared SinkLog keeps the bytes and flush
 * count and can be set to fail, then parse the bytes back into a tree and render its palette and
 * blocks as text. Some tests read sample files from a directory and skip when it is absent, and
 * several pass written bytes back through the reader.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <tuple>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_time.h"
#include "io/bytes_source.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "nbt/nbt_reader.h"
#include "nbt/nbt_writer.h"
#include "nbt_bytes.h"
#include "stream/mojang_reader.h"
#include "stream/mojang_writer.h"

using namespace quarrix;
using nbt::TagType;
using quarrix::testing::NbtBytes;

namespace {

// ---- fixtures ---------------------------------------------------------------

struct Entry {
    std::string name;  // empty: no "Name" member
    // Written as a "Properties" compound of Strings in the order given; an empty vector writes no
    // such compound at all, not an empty one.
    std::vector<std::pair<std::string, std::string>> properties;
};
// One element of a "blocks" list: a position and the Int written as its "state". Nothing checks
// the state against the palette, so tests can give negative or too-large indices on purpose.
struct At {
    std::int32_t x, y, z, state;
};

// Three Ints as an Int list, the shape the reader accepts as a size; the name parameter lets tests
// change its spelling or letter case.
NbtBytes size_list(std::int32_t x, std::int32_t y, std::int32_t z, const std::string& name = "size") {
    return NbtBytes().int_list(name, {x, y, z});
}

NbtBytes palette_list(const std::vector<Entry>& entries, const std::string& name = "palette") {
    NbtBytes b;
    // The header fixes the count at entries.size(), so the loop must emit exactly that many
    // compounds; each entry is closed by the outer end() after its members, while the inner end()
    // closes only "Properties".
    b.list(name, TagType::Compound, static_cast<std::int32_t>(entries.size()));
    for (const auto& e : entries) {
        // An empty name writes no "Name" tag, which the reader tests use to check how a nameless
        // entry is filled in.
        if (!e.name.empty()) b.string_tag("Name", e.name);
        if (!e.properties.empty()) {
            b.compound("Properties");
            for (const auto& [k, v] : e.properties) b.string_tag(k, v);
            b.end();
        }
        b.end();
    }
    return b;
}

NbtBytes blocks_list(const std::vector<At>& blocks, const std::string& name = "blocks") {
    NbtBytes b;
    b.list(name, TagType::Compound, static_cast<std::int32_t>(blocks.size()));
    // Each element writes "pos" before "state" and then closes its compound; tests that need
    // another order or other members build the list by hand instead.
    for (const auto& at : blocks) b.int_list("pos", {at.x, at.y, at.z}).int_tag("state", at.state).end();
    return b;
}

// Index 0 is stone and index 1 air, so a block with state 0 comes out of a read and one with state
// 1 is skipped as air.
const std::vector<Entry> STONE_AIR = {{"minecraft:stone", {}}, {"minecraft:air", {}}};

// The root compound around the given members.
NbtBytes structure(std::initializer_list<NbtBytes> members) {
    NbtBytes b;
    b.compound("");
    // raw appends each member's bytes unchanged, so members keep their own names and headers
    // inside the root.
    for (const auto& m : members) b.raw(m);
    // The root's closing End tag is written here; some tests cut it off again to see how the
    // reader treats an unclosed root.
    return b.end();
}

// The bytes are moved into a BytesSource the reader owns, so the caller need keep nothing alive.
std::unique_ptr<MojangSchematicInputStream> reader_over(std::vector<std::uint8_t> bytes) {
    return std::make_unique<MojangSchematicInputStream>(std::make_unique<BytesSource>(std::move(bytes)));
}

// Every block as "state@(x, y, z)", space-separated, or "ERR text".
std::string read_all(SchematicInputStream& r, std::size_t max = 1024) {
    std::string out;
    // Loops until read yields no count, which is the end; a count of zero is not the end and the
    // loop goes on.
    for (;;) {
        std::vector<Block> got;
        auto n = r.read(got, max);
        // On a failure the blocks of earlier batches are dropped and only the error text is
        // returned, so expected strings never mix blocks with "ERR".
        if (!n) return "ERR " + n.error();
        if (!*n) return out;
        // A blank goes only between items. A state with an empty name prints nothing before "@",
        // as in "@(0, 0, 0)".
        for (const auto& b : got) out += (out.empty() ? "" : " ") + b.state->to_string() + "@" + b.position.to_string();
    }
}
std::string read_all(const NbtBytes& file) { return read_all(*reader_over(file.bytes)); }

// The counts of successive reads, "E" for the end, "ERR" for a failure.
std::string read_counts(SchematicInputStream& r, std::size_t max) {
    std::string out;
    // At most 100 calls, so a reader that never signals the end cannot hang a test.
    for (int i = 0; i < 100; ++i) {
        std::vector<Block> got;
        auto n = r.read(got, max);
        // An error becomes "ERR text", the end "E", and any other result its count, zero included.
        std::string item = !n ? "ERR " + n.error() : !*n ? "E" : std::to_string(**n);
        out += (out.empty() ? "" : " ") + item;
        // Stops after the first error or end; tests that check what later calls return call this
        // again on the same reader.
        if (!n || !*n) break;
    }
    return out;
}

// A sink into memory that can be told to fail.
struct SinkLog {
    // Every accepted write is appended here. The log lives in the test, not in the sink, so its
    // bytes and flush count stay readable after the writer that owns the sink is gone.
    std::vector<std::uint8_t> bytes;
    // Counted before the fail_flush check, so a failing flush still counts.
    int flushes = 0;
    bool fail_writes = false;
    bool fail_flush = false;
};
// Forwards writes and flushes into a SinkLog, checking the log's failure switch first on each
// call.
class MemorySink final : public ByteSink {
public:
    explicit MemorySink(SinkLog& log) : log_(log) {}
    IoResult<Unit> write(const std::uint8_t* data, std::size_t n) override {
        // A failing write stores nothing, so the log's bytes show only what got through.
        if (log_.fail_writes) return IoError{28, "No space left on device (os error 28)"};
        log_.bytes.insert(log_.bytes.end(), data, data + n);
        return Unit{};
    }
    IoResult<Unit> flush() override {
        ++log_.flushes;
        if (log_.fail_flush) return IoError{5, "Input/output error (os error 5)"};
        return Unit{};
    }

private:
    // Held by reference: the SinkLog must outlive this sink.
    SinkLog& log_;
};

// The text is parsed without checking the result, so every call here passes a valid state text.
StateRef state(const std::string& text) { return make_state(*BlockState::from_string(text)); }

// All blocks go in one write, which must report every one accepted, then complete runs. With
// result given, the status is handed back for the caller to check; otherwise a failure fails the
// test. The bytes come back either way. A box of nullopt leaves the box to the writer, which the
// writer tests show is the box spanned by the blocks.
std::vector<std::uint8_t> write_structure(const std::vector<Block>& blocks, Status* result = nullptr,
                                          std::optional<Boundary> box = std::nullopt) {
    SinkLog log;
    MojangSchematicOutputStream w(std::make_unique<MemorySink>(log), box);
    EXPECT_EQ(*w.write(blocks), blocks.size());
    Status s = w.complete();
    if (result) *result = s;
    else EXPECT_TRUE(s.ok()) << s.error();
    return log.bytes;
}

// Parses the written bytes into a tree whose root the writer tests inspect.
nbt::Compound parse_tree(const std::vector<std::uint8_t>& bytes) {
    BytesSource src(bytes);
    auto tree = nbt::read_nbt(src, 10'000'000);
    EXPECT_TRUE(tree.ok()) << tree.error();
    // The writer's root compound must carry the empty name.
    EXPECT_EQ(tree->name, "");
    return tree->root;
}

std::vector<std::string> keys_of(const nbt::Compound& c) {
    std::vector<std::string> out;
    // Keys in the order the compound yields them; tests compare against ordered vectors, so they
    // check member order as well as membership.
    for (const auto& [k, v] : c) out.push_back(k);
    return out;
}

// "x,y,z:state" for each entry of a written "blocks" list.
std::vector<std::string> written_blocks(const nbt::Compound& root) {
    std::vector<std::string> out;
    for (const auto& item : root.find("blocks")->get<nbt::List>()->items) {
        const auto& c = *item.get<nbt::Compound>();
        // Each entry must hold exactly "pos" then "state", in that order.
        EXPECT_EQ(keys_of(c), (std::vector<std::string>{"pos", "state"}));
        const auto& pos = c.find("pos")->get<nbt::List>()->items;
        // Renders "x,y,z:index", leaving the palette index as a number so tests see which entry
        // each position uses.
        out.push_back(std::to_string(*pos[0].get<std::int32_t>()) + "," + std::to_string(*pos[1].get<std::int32_t>()) +
                      "," + std::to_string(*pos[2].get<std::int32_t>()) + ":" +
                      std::to_string(*c.find("state")->get<std::int32_t>()));
    }
    return out;
}

// Palette entries as block-state texts.
std::vector<std::string> written_palette(const nbt::Compound& root) {
    std::vector<std::string> out;
    for (const auto& item : root.find("palette")->get<nbt::List>()->items) {
        const auto& c = *item.get<nbt::Compound>();
        std::unordered_map<std::string, std::string> props;
        // An entry without "Properties" gets none.
        if (const auto* p = c.find("Properties"))
            for (const auto& [k, v] : *p->get<nbt::Compound>()) props[k] = *v.get<std::string>();
        // Passing through an unordered map and the state's text form hides the order in which
        // properties were written, so two entries differing only in that order render the same.
        out.push_back(BlockState::from_name_and_properties(*c.find("Name")->get<std::string>(), props).to_string());
    }
    return out;
}

}  // namespace

// ---- reader -------------------------------------------------------------------

TEST(MojangReader, SmallStructureReadsItsNonAirBlocks) {
    // Size 2x1x1 with stone at x=0 and air at x=1: the reader reports the whole declared box, and
    // one read hands out only the stone.
    auto r = reader_over(structure({size_list(2, 1, 1), palette_list(STONE_AIR),
                                    blocks_list({{0, 0, 0, 0}, {1, 0, 0, 1}})})
                             .bytes);
    auto b = r->boundary();
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(b->has_value());
    EXPECT_EQ(**b, Boundary(0, 0, 0, 2, 1, 1));
    std::vector<Block> got;
    auto n = r->read(got, 1024);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, ReadCount{1});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state->to_string(), "minecraft:stone");
    EXPECT_EQ(got[0].position, (BlockPosition{0, 0, 0}));
    // Once at the end, every further read keeps reporting the end.
    EXPECT_EQ(*r->read(got, 1024), END_OF_STREAM);
    EXPECT_EQ(*r->read(got, 1024), END_OF_STREAM);
}

TEST(MojangReader, PaletteEntriesBecomeStates) {
    // An entry without "Name" takes the one before it; Strings beside "Name"
    // are properties too; the first entry without a name gets the empty one.
    NbtBytes palette;
    // Entry one is empty, giving the empty state. Entry two puts "waterlogged" beside "Name" as a
    // property. Entry three has no name and takes "minecraft:chest", but not the "waterlogged" of
    // the entry before. Entry four sets "axis" twice, and the later "x" is kept.
    palette.list("palette", TagType::Compound, 4)
        .end()
        .string_tag("Name", "minecraft:chest").string_tag("waterlogged", "false")
        .compound("Properties").string_tag("facing", "north").end().end()
        .compound("Properties").string_tag("facing", "east").end().end()
        .string_tag("Name", "minecraft:oak_log").compound("Properties").string_tag("axis", "y")
        .string_tag("axis", "x").end().end();
    // Block i sits at x=i with state i, so the output lists the four entries in palette order.
    auto file = structure({size_list(4, 1, 1), palette,
                           blocks_list({{0, 0, 0, 0}, {1, 0, 0, 1}, {2, 0, 0, 2}, {3, 0, 0, 3}})});
    EXPECT_EQ(read_all(file),
              "@(0, 0, 0) minecraft:chest[facing=north,waterlogged=false]@(1, 0, 0) "
              "minecraft:chest[facing=east]@(2, 0, 0) minecraft:oak_log[axis=x]@(3, 0, 0)");
}

TEST(MojangReader, MembersInAnyOrderAndAtAnyDepth) {
    // Read order follows the walk with x outermost, so (0, 0, 1) comes before (1, 0, 0) although
    // the blocks list gives them the other way round.
    const std::string expected = "minecraft:stone@(0, 0, 1) minecraft:dirt@(1, 0, 0)";
    const std::vector<Entry> palette = {{"minecraft:stone", {}}, {"minecraft:dirt", {}}};
    const std::vector<At> blocks = {{1, 0, 0, 1}, {0, 0, 1, 0}};
    struct Case {
        const char* what;
        NbtBytes file;
    };
    // Every case must give the same result. The three lists appear in either order, among
    // unrelated members including a LongArray and an entities list of compounds. They also appear
    // inside a named compound and inside an unrecognised list of compounds.
    const std::vector<Case> cases = {
        {"size, palette, blocks", structure({size_list(2, 1, 2), palette_list(palette), blocks_list(blocks)})},
        {"size, blocks, palette", structure({size_list(2, 1, 2), blocks_list(blocks), palette_list(palette)})},
        {"with other members around",
         structure({NbtBytes().int_tag("DataVersion", 3465), size_list(2, 1, 2),
                    NbtBytes().list("entities", TagType::Compound, 1).string_tag("id", "x").end(),
                    blocks_list(blocks), NbtBytes().head(TagType::LongArray, "la").i32(1).i64(5),
                    palette_list(palette), NbtBytes().compound("c").end()})},
        {"inside a nested compound",
         structure({NbtBytes().compound("wrapper").raw(size_list(2, 1, 2)).raw(palette_list(palette))
                        .raw(blocks_list(blocks)).end()})},
        {"inside an unrecognised list of compounds",
         structure({NbtBytes().list("palettes", TagType::Compound, 1).raw(size_list(2, 1, 2))
                        .raw(palette_list(palette)).raw(blocks_list(blocks)).end()})},
    };
    for (const auto& c : cases) EXPECT_EQ(read_all(c.file), expected) << c.what;
}

TEST(MojangReader, ListNamesIgnoreLetterCaseButNameAndStateDoNot) {
    struct Case {
        const char* size;
        const char* palette;
        const char* blocks;
    };
    // The third case spells the blocks list with a non-ASCII letter that matches "k" only under
    // Unicode case folding, so the name match ignores case beyond ASCII.
    for (const auto& c : std::vector<Case>{{"Size", "PALETTE", "Blocks"},
                                           {"SIZE", "Palette", "BLOCKS"},
                                           {"sIzE", "pAlEtTe", "BLOC\xE2\x84\xAAS"}}) {  // KELVIN SIGN
        auto file = structure({size_list(1, 1, 1, c.size), palette_list(STONE_AIR, c.palette),
                               blocks_list({{0, 0, 0, 0}}, c.blocks)});
        EXPECT_EQ(read_all(file), "minecraft:stone@(0, 0, 0)") << c.size << c.palette << c.blocks;
    }
    // "name" is just another property; "State" places nothing.
    auto lower_name = structure({size_list(1, 1, 1),
                                 NbtBytes().list("palette", TagType::Compound, 1).string_tag("name", "minecraft:stone").end(),
                                 blocks_list({{0, 0, 0, 0}})});
    EXPECT_EQ(read_all(lower_name), "[name=minecraft:stone]@(0, 0, 0)");
    auto upper_state = structure({size_list(1, 1, 1), palette_list(STONE_AIR),
                                  NbtBytes().list("blocks", TagType::Compound, 1).int_list("pos", {0, 0, 0})
                                      .int_tag("State", 0).end()});
    // A block whose only index sits under "State" has no state and is not stored. One call walks
    // the 1x1x1 box and finds nothing, then the next ends.
    EXPECT_EQ(read_counts(*reader_over(upper_state.bytes), 1024), "0 E");
}

TEST(MojangReader, MissingListsAreReportedInOrder) {
    const auto palette = palette_list(STONE_AIR);
    const auto blocks = blocks_list({{0, 0, 0, 0}});
    // Without a size the store's box is empty, so any block would fail first.
    const auto no_blocks = blocks_list({});
    const std::string no_size = "ERR Mojang: Size not found in header";
    struct Case {
        const char* what;
        NbtBytes file;
        std::string expected;
    };
    // The lists are checked in the order size, palette, blocks, as "nothing but a palette" shows.
    // A size counts only as an Int list of exactly three. Palette and blocks count only as lists
    // of compounds, or as empty lists whose element type is End. Without a size, a stored block
    // fails with the store's own error before any list is reported missing.
    const std::vector<Case> cases = {
        {"empty input", NbtBytes(), no_size},
        {"no lists at all", structure({}), no_size},
        {"size of Shorts", structure({NbtBytes().list("size", TagType::Short, 3).i16(1).i16(1).i16(1), palette, no_blocks}),
         no_size},
        {"two Ints", structure({NbtBytes().int_list("size", {1, 1}), palette, no_blocks}), no_size},
        {"four Ints", structure({NbtBytes().int_list("size", {1, 1, 1, 1}), palette, no_blocks}), no_size},
        {"size as an IntArray", structure({NbtBytes().head(TagType::IntArray, "size").i32(3).i32(1).i32(1).i32(1),
                                           palette, no_blocks}),
         no_size},
        {"no palette", structure({size_list(1, 1, 1), blocks}), "ERR Mojang: Palette not found in header"},
        {"palette of Strings", structure({size_list(1, 1, 1), NbtBytes().list("palette", TagType::String, 1).str("x"),
                                          blocks}),
         "ERR Mojang: Palette not found in header"},
        {"no blocks", structure({size_list(1, 1, 1), palette}), "ERR Mojang: Blocks not found in header"},
        {"blocks of Ints", structure({size_list(1, 1, 1), palette, NbtBytes().list("blocks", TagType::Int, 1).i32(0)}),
         "ERR Mojang: Blocks not found in header"},
        {"nothing but a palette", structure({palette}), no_size},
        // The empty list as NBT writes it is an empty list, not a missing one.
        {"palette and blocks as empty End lists",
         structure({size_list(1, 1, 1), NbtBytes().list("palette", TagType::End, 0),
                    NbtBytes().list("Blocks", TagType::End, 0)}),
         ""},
        {"a block under an empty End palette",
         structure({size_list(1, 1, 1), NbtBytes().list("palette", TagType::End, 0), blocks}),
         "ERR Temporary ID not found in actual palette"},
        {"a block and no size", structure({NbtBytes().int_list("size", {1, 1}), palette, blocks}),
         "ERR Position out of bounds and store is not resizable"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_all(c.file), c.expected) << c.what;
}

TEST(MojangReader, ParserErrorsArePrefixedOnlyOutsideTheLists) {
    // One size, a STONE_AIR palette and one block, to be cut at chosen points.
    const auto whole = structure({size_list(1, 1, 1), palette_list(STONE_AIR), blocks_list({{0, 0, 0, 0}})});
    const std::size_t n = whole.bytes.size();
    // Where the pieces end, to cut inside each of them: root header 3 bytes,
    // a list header 7 + name, a "Name" tag 9 + text, a "pos" list 23 bytes.
    const std::size_t size_end = 3 + size_list(1, 1, 1).bytes.size();
    const std::size_t palette_end = size_end + palette_list(STONE_AIR).bytes.size();
    // The palette list header takes 15 bytes: tag, two-byte name length, the seven letters of
    // "palette", element type and four-byte count. So this is where the first entry's members
    // begin.
    const std::size_t first_entry = size_end + 15;
    // The same header for "blocks", with six letters, takes 14 bytes.
    const std::size_t first_block = palette_end + 14;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string expected;
    };
    // The first keep bytes of the whole file.
    auto prefix = [&](std::size_t keep) {
        return std::vector<std::uint8_t>(whole.bytes.begin(), whole.bytes.begin() + static_cast<long>(keep));
    };
    // Traced: first_entry+10 falls one byte into "minecraft:stone" after the 9-byte Name header,
    // and +24 is just past that string, before the entry's End byte. first_block+23 is just past
    // the 23-byte "pos" list, and 9 more is one byte into the "state" value after its 8-byte
    // header. Only faults outside the three lists carry the "NBT Stream Error: " prefix. A root
    // left unclosed after all three lists still reads, and a second root cut after its name is
    // ignored.
    const std::vector<Case> cases = {
        {"bad tag outside the lists", structure({NbtBytes().u8(13)}).bytes, "ERR NBT Stream Error: invalid tag: 13"},
        {"cut inside a name outside the lists", prefix(2), "ERR NBT Stream Error: failed to fill whole buffer"},
        {"cut inside the size list", prefix(size_end - 2), "ERR failed to fill whole buffer"},
        {"cut between members of a palette entry", prefix(first_entry + 24), "ERR EOF"},
        {"cut inside a palette name", prefix(first_entry + 10), "ERR failed to fill whole buffer"},
        {"cut between members of a block", prefix(first_block + 23), "ERR EOF"},
        {"cut inside a block's state", prefix(first_block + 23 + 9), "ERR failed to fill whole buffer"},
        {"cut after size and palette, the root open", NbtBytes().raw(structure({size_list(1, 1, 1), palette_list(STONE_AIR)})).cut(1),
         "ERR Mojang: Blocks not found in header"},
        {"bad tag inside the palette",
         structure({size_list(1, 1, 1), NbtBytes().list("palette", TagType::Compound, 1).u8(13)}).bytes,
         "ERR invalid tag: 13"},
        {"cut after the three lists, the root still open", prefix(n - 1), "minecraft:stone@(0, 0, 0)"},
        {"a second root after the first, cut at its first member", NbtBytes(whole).u8(10).str("").bytes,
         "minecraft:stone@(0, 0, 0)"},
        {"trailing garbage after the root", NbtBytes(whole).u8(0).bytes, "ERR NBT Stream Error: expected to be in compound"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_all(*reader_over(c.bytes)), c.expected) << c.what;
}

TEST(MojangReader, ABlockIsItsOwnPosAndState) {
    // Three states, so each case's result shows which index was taken.
    const auto palette = palette_list({{"minecraft:stone", {}}, {"minecraft:dirt", {}}, {"minecraft:sand", {}}});
    struct Case {
        const char* what;
        NbtBytes blocks;  // the members of one block compound, before its end
        std::string expected;
    };
    // Wraps the given members in a blocks list of exactly one compound.
    auto one = [](NbtBytes members) {
        return NbtBytes().list("blocks", TagType::Compound, 1).raw(members).end();
    };
    // A block takes "pos" and "state" only from its own top level and only under these exact
    // names. "pos" must be three Ints; a missing pos means the origin, and a missing state stores
    // nothing. Members inside "nbt" or nested lists never move or change the block.
    const std::vector<Case> cases = {
        {"pos then state", one(NbtBytes().int_list("pos", {1, 0, 2}).int_tag("state", 1)), "minecraft:dirt@(1, 0, 2)"},
        {"state then pos", one(NbtBytes().int_tag("state", 1).int_list("pos", {1, 0, 2})), "minecraft:dirt@(1, 0, 2)"},
        {"no pos: the origin", one(NbtBytes().int_tag("state", 2)), "minecraft:sand@(0, 0, 0)"},
        {"no state: nothing", one(NbtBytes().int_list("pos", {1, 0, 0})), ""},
        {"state and pos only inside nbt",
         one(NbtBytes().compound("nbt").int_tag("state", 1).int_list("pos", {1, 0, 0}).end()), ""},
        {"nested state and pos do not move the block",
         one(NbtBytes().int_list("pos", {2, 0, 1}).int_tag("state", 0)
                 .compound("nbt").int_list("pos", {1, 0, 0}).int_tag("state", 2)
                 .list("Items", TagType::Compound, 1).int_tag("state", 1).int_list("pos", {0, 0, 1}).end().end()
                 .list("more", TagType::Int, 3).i32(1).i32(1).i32(1)),
         "minecraft:stone@(2, 0, 1)"},
        {"pos of another shape is not a pos",
         one(NbtBytes().list("pos", TagType::Int, 2).i32(1).i32(1).int_tag("state", 0)), "minecraft:stone@(0, 0, 0)"},
        {"POS and State are other members",
         one(NbtBytes().int_list("POS", {1, 0, 0}).int_tag("State", 1).int_tag("state", 0)), "minecraft:stone@(0, 0, 0)"},
    };
    // The size 3x1x3 holds every position used by the cases.
    for (const auto& c : cases)
        EXPECT_EQ(read_all(structure({size_list(3, 1, 3), palette, c.blocks})), c.expected) << c.what;

    // Nothing carries over from one block to the next.
    NbtBytes blocks;
    // The second block has only a state and lands at the origin, not at the (2, 0, 2) of the block
    // before it; output follows walk order, not list order.
    blocks.list("blocks", TagType::Compound, 3)
        .int_list("pos", {2, 0, 2}).int_tag("state", 2).end()
        .int_tag("state", 1).end()
        .int_tag("state", 0).int_list("pos", {1, 0, 1}).end();
    EXPECT_EQ(read_all(structure({size_list(3, 1, 3), palette, blocks})),
              "minecraft:dirt@(0, 0, 0) minecraft:stone@(1, 0, 1) minecraft:sand@(2, 0, 2)");
}

// A compressed sample is read through the gzip decoding chain; the test skips when the sample is
// absent.
TEST(MojangReader, RealSampleWithStateBeforePos) {
    const auto path = std::filesystem::path(QUARRIX_SAMPLES_DIR) / "mojang" / "fawe_test_structure.nbt";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no sample at " << path;
    auto src = open_file_source(path.string());
    ASSERT_TRUE(src.ok());
    MojangSchematicInputStream r(make_gzip_decoding_chain(std::move(src).value()));
    EXPECT_EQ(read_all(r),
              "minecraft:gravel@(0, 0, 0) minecraft:granite@(0, 0, 1) minecraft:grass_block[snowy=false]@(1, 0, 0) "
              "minecraft:sandstone@(1, 0, 1)");
}

TEST(MojangReader, PaletteScanAndRepeatedLists) {
    // A list nested in an entry ends the palette scan at its end.
    NbtBytes nested;
    // The second entry names dirt but also holds an empty "odd" Int list. The scan ends there, so
    // the palette keeps only stone and state 1 has no entry.
    nested.list("palette", TagType::Compound, 2)
        .string_tag("Name", "minecraft:stone").end()
        .string_tag("Name", "minecraft:dirt").list("odd", TagType::Int, 0).end();
    EXPECT_EQ(read_all(structure({size_list(2, 1, 1), nested, blocks_list({{0, 0, 0, 0}, {1, 0, 0, 1}})})),
              "ERR Temporary ID not found in actual palette");
    // With only index 0 used, the same palette reads without error.
    EXPECT_EQ(read_all(structure({size_list(2, 1, 1), nested, blocks_list({{1, 0, 0, 0}})})),
              "minecraft:stone@(1, 0, 0)");

    // A second palette replaces the first; a second blocks list adds.
    auto twice = structure({size_list(3, 1, 1), palette_list(STONE_AIR), blocks_list({{0, 0, 0, 0}}),
                            NbtBytes().compound("again").raw(palette_list({{"minecraft:dirt", {}}}))
                                .raw(blocks_list({{2, 0, 0, 0}})).end()});
    // The block at the origin, listed under the stone palette, still comes out as dirt. Indices
    // are looked up in the last palette found, once the whole input has been read.
    EXPECT_EQ(read_all(twice), "minecraft:dirt@(0, 0, 0) minecraft:dirt@(2, 0, 0)");
}

TEST(MojangReader, StoreFailuresAreHandedOnUnchanged) {
    struct Case {
        const char* what;
        NbtBytes file;
        std::string expected;
    };
    // Store errors come through as the store words them, with no prefix. A size given after the
    // blocks comes too late, because the block was stored while the box was still empty. A
    // negative size holds no position.
    const std::vector<Case> cases = {
        {"position outside the size", structure({size_list(1, 1, 1), palette_list(STONE_AIR), blocks_list({{1, 0, 0, 0}})}),
         "ERR Position out of bounds and store is not resizable"},
        {"size after the blocks",
         structure({palette_list(STONE_AIR), blocks_list({{0, 0, 0, 0}}), size_list(1, 1, 1)}),
         "ERR Position out of bounds and store is not resizable"},
        {"negative size with a block",
         structure({size_list(-1, 1, 1), palette_list(STONE_AIR), blocks_list({{0, 0, 0, 0}})}),
         "ERR Position out of bounds and store is not resizable"},
        {"negative state", structure({size_list(1, 1, 1), palette_list(STONE_AIR), blocks_list({{0, 0, 0, -1}})}),
         "ERR Temporary ID not found in actual palette"},
        {"state past the palette",
         structure({size_list(1, 1, 1), palette_list(STONE_AIR), blocks_list({{0, 0, 0, 2}})}),
         "ERR Temporary ID not found in actual palette"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_all(c.file), c.expected) << c.what;

    // The header succeeds; only the lookup fails, and reading stops there.
    auto r = reader_over(structure({size_list(2, 1, 1), palette_list(STONE_AIR),
                                    blocks_list({{0, 0, 0, 0}, {1, 0, 0, 7}})})
                             .bytes);
    ASSERT_TRUE(r->boundary().ok());
    std::vector<Block> got;
    auto n = r->read(got, 1024);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "Temporary ID not found in actual palette");
}

TEST(MojangReader, EmptyAndDegenerateBoxes) {
    // A side of 0 is an empty box, as the writer writes one; a block in it
    // lies outside.
    for (auto [x, y, z] : {std::array{0, 5, 5}, std::array{3, 0, 4}, std::array{0, 0, 0}}) {
        auto zero = reader_over(structure({size_list(x, y, z), palette_list(STONE_AIR), blocks_list({})}).bytes);
        auto b = zero->boundary();
        ASSERT_TRUE(b.ok()) << b.error();
        ASSERT_TRUE(b->has_value());
        EXPECT_EQ(**b, Boundary(0, 0, 0, x, y, z));
        EXPECT_EQ(read_counts(*zero, 1024), "E");
    }
    // Since the header read includes storing the blocks, boundary itself reports the store's error
    // here, not only read.
    auto filled = reader_over(
        structure({size_list(0, 5, 5), palette_list(STONE_AIR), blocks_list({{0, 0, 0, 0}})}).bytes);
    ASSERT_FALSE(filled->boundary().ok());
    EXPECT_EQ(filled->boundary().error(), "Position out of bounds and store is not resizable");

    // Negative sides are kept as given and hold nothing, so reading ends at once.
    auto negative = reader_over(structure({size_list(-2, 1, 1), palette_list(STONE_AIR), blocks_list({})}).bytes);
    auto b = negative->boundary();
    ASSERT_TRUE(b.ok() && b->has_value());
    EXPECT_EQ(**b, Boundary(0, 0, 0, -2, 1, 1));
    EXPECT_EQ(read_counts(*negative, 1024), "E");

    // No block stored at all: one call walks the box, the next ends.
    auto none = reader_over(structure({size_list(4, 4, 4), palette_list(STONE_AIR), blocks_list({})}).bytes);
    // The 64 positions are walked in one call that finds nothing and returns 0; only the next call
    // reports the end.
    EXPECT_EQ(read_counts(*none, 1024), "0 E");
}

TEST(MojangReader, ReadCountsFollowTheWalk) {
    const auto palette = palette_list(STONE_AIR);
    struct Case {
        const char* what;
        std::vector<At> blocks;
        std::size_t max;
        std::string counts;
    };
    // The box is 3x1x1, walked along x. A call stops as soon as it holds max blocks, before
    // visiting the next position. So "air after a full batch" returns 2, then 0 for the air at
    // x=2, then the end. In "last position fills the batch" the batch fills at x=2, the box is
    // used up, and the next call ends at once.
    const std::vector<Case> cases = {
        {"only air", {{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}}, 1024, "0 E"},
        {"all stone, batches of 2", {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}}, 2, "2 1 E"},
        {"air after a full batch", {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 1}}, 2, "2 0 E"},
        {"empty after a full batch", {{0, 0, 0, 0}, {1, 0, 0, 0}}, 2, "2 0 E"},
        {"last position fills the batch", {{1, 0, 0, 0}, {2, 0, 0, 0}}, 2, "2 E"},
        {"one by one", {{0, 0, 0, 0}, {2, 0, 0, 0}}, 1, "1 1 E"},
    };
    for (const auto& c : cases) {
        auto r = reader_over(structure({size_list(3, 1, 1), palette, blocks_list(c.blocks)}).bytes);
        EXPECT_EQ(read_counts(*r, c.max), c.counts) << c.what;
    }
    // Asking for no block is not the end while blocks remain.
    auto r = reader_over(structure({size_list(1, 1, 1), palette, blocks_list({{0, 0, 0, 0}})}).bytes);
    std::vector<Block> none;
    // Asking for no blocks returns a count of 0, not the end, while the stone is still to come;
    // once the end is reached, the end is reported even for a request of zero.
    EXPECT_EQ(*r->read(none, 0), ReadCount{0});
    EXPECT_EQ(read_counts(*r, 1024), "1 E");
    EXPECT_EQ(*r->read(none, 0), END_OF_STREAM);

    // A cave_air or void_air block is air too, whatever its properties.
    auto caves = structure({size_list(2, 1, 1),
                            palette_list({{"minecraft:cave_air", {}}, {"minecraft:void_air", {{"a", "b"}}}}),
                            blocks_list({{0, 0, 0, 0}, {1, 0, 0, 1}})});
    // Both states count as air, the void_air one despite its property, so nothing is handed out.
    EXPECT_EQ(read_counts(*reader_over(caves.bytes), 1024), "0 E");
}

TEST(MojangReader, FailedHeaderIsReportedByEveryLaterCall) {
    // Sizes read, then the input breaks before any store exists.
    auto r = reader_over(structure({size_list(3, 4, 5), NbtBytes().u8(13)}).bytes);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(r->boundary().error(), "NBT Stream Error: invalid tag: 13");
    EXPECT_EQ(read_counts(*r, 1024), "ERR NBT Stream Error: invalid tag: 13");

    // Blocks stored but the palette never came.
    auto q = reader_over(structure({size_list(1, 1, 1), blocks_list({{0, 0, 0, 0}})}).bytes);
    EXPECT_EQ(read_counts(*q, 1024), "ERR Mojang: Palette not found in header");
    EXPECT_EQ(read_counts(*q, 1024), "ERR Mojang: Palette not found in header");

    // A blocks list cut short: what was stored before the cut is not handed
    // out as if it were the whole structure.
    auto whole = structure({size_list(2, 1, 1), palette_list({{"minecraft:stone", {}}}),
                            blocks_list({{0, 0, 0, 0}, {1, 0, 0, 0}})}).bytes;
    // Dropping the last 30 bytes cuts into the second block's pos list; a second drain must give
    // exactly the error of the first.
    auto cut = reader_over(std::vector<std::uint8_t>(whole.begin(), whole.end() - 30));
    const std::string first = read_counts(*cut, 1024);
    // Only asks that the first result be an error, whatever its text.
    ASSERT_EQ(first.rfind("ERR ", 0), 0u) << first;
    EXPECT_EQ(read_counts(*cut, 1024), first);
}

TEST(MojangReader, BatchesMatchAWalkOverTheWholeBox) {
    // A box of several store pages, most of them empty, with air between the
    // blocks; the reader must batch exactly like a walk over every position.
    const Boundary box(0, 0, 0, 20, 3, 20);
    // Index 0 stone, 1 air, 2 dirt; any larger index is outside the palette.
    const std::vector<std::string> names = {"minecraft:stone", "minecraft:air", "minecraft:dirt"};
    // Ten blocks at distinct positions spread over the 20x3x20 box, some of them air.
    const std::vector<At> scattered = {{15, 2, 15, 0}, {0, 0, 19, 0}, {1, 0, 0, 2}, {1, 2, 9, 1}, {7, 1, 8, 0},
                                       {8, 0, 0, 1}, {9, 0, 17, 2}, {9, 1, 3, 2}, {19, 2, 19, 0}, {19, 2, 18, 1}};
    // One call's result as "count:blocks", the end as "E".
    auto reference = [&](const std::vector<At>& blocks, std::size_t max) {
        // Each cell holds its palette index, or -1 for nothing stored. The index x*60 + y*20 + z
        // puts x outermost, as the XYZ walk visits positions, with 60 = 3*20 positions per x.
        std::vector<int> cell(20 * 3 * 20, -1);
        for (const auto& b : blocks) cell[static_cast<std::size_t>(b.x * 60 + b.y * 20 + b.z)] = b.state;
        std::string out;
        std::uint64_t consumed = 0;
        // Each call restarts the walk at position number consumed, skipping the positions earlier
        // calls used up. A call stops before a position once it holds max blocks, fails as a whole
        // on an index outside the palette, and reports the end when it visits nothing.
        for (int call = 0, failures = 0; call < 2000 && failures < 2; ++call) {
            BoundaryIterator walk(box, AxisOrder::XYZ);
            auto pos = consumed > 0 ? walk.nth(consumed) : walk.next();
            std::uint64_t visited = 0;
            std::size_t appended = 0;
            std::string got;
            bool failed = false;
            for (; pos; pos = walk.next()) {
                if (appended >= max) break;
                int s = cell[static_cast<std::size_t>(pos->x * 60 + pos->y * 20 + pos->z)];
                if (s >= static_cast<int>(names.size())) {
                    failed = true;
                    break;
                }
                ++visited;
                if (s >= 0 && names[static_cast<std::size_t>(s)] != "minecraft:air") {
                    got += " " + names[static_cast<std::size_t>(s)] + "@" + pos->to_string();
                    ++appended;
                }
            }
            // A failing call does not advance consumed, so the next call fails at the same
            // position; two failures end the run, and the reader must match that too.
            if (failed) {
                out += " ERR";
                ++failures;
                continue;
            }
            if (visited == 0) return out + " E";
            consumed += visited;
            out += " " + std::to_string(appended) + ":" + got;
        }
        return out;
    };
    // The same box and palette read by the real reader, logged in the same format and stopped
    // after two errors.
    auto actual = [&](const std::vector<At>& blocks, std::size_t max) {
        std::vector<Entry> palette;
        for (const auto& n : names) palette.push_back({n, {}});
        auto r = reader_over(structure({size_list(20, 3, 20), palette_list(palette), blocks_list(blocks)}).bytes);
        std::string out;
        for (int call = 0, failures = 0; call < 2000 && failures < 2; ++call) {
            std::vector<Block> got;
            auto n = r->read(got, max);
            if (!n) {
                out += " ERR";
                ++failures;
                continue;
            }
            if (!*n) return out + " E";
            out += " " + std::to_string(**n) + ":";
            for (const auto& b : got) out += " " + b.state->to_string() + "@" + b.position.to_string();
        }
        return out;
    };
    std::vector<At> with_bad = scattered;
    // Index 5 has no entry. It lies after several good blocks in walk order, so small batches
    // return those before the error.
    with_bad.push_back({9, 0, 18, 5});  // not in the palette
    for (const auto& blocks : {scattered, with_bad}) {
        for (std::size_t max : {1u, 2u, 3u, 5u, 1024u}) {
            EXPECT_EQ(actual(blocks, max), reference(blocks, max)) << "max " << max << ", " << blocks.size() << " blocks";
        }
    }
}

TEST(MojangReader, HugeDeclaredBoxWithFewBlocksIsCheap) {
    // Each side is the largest Int.
    const std::int32_t max = 0x7FFFFFFF;
    // The last block is one position before the end of the box.
    auto file = structure({size_list(max, max, max), palette_list(STONE_AIR),
                           blocks_list({{max - 1, max - 1, max - 2, 0}, {0, 0, 0, 0}, {5, 1 << 30, 7, 0}})});
    const double start = quarrix::testing::cpu_seconds();
    auto r = reader_over(file.bytes);
    auto b = r->boundary();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(**b, Boundary(0, 0, 0, max, max, max));
    // With batches of one, each block is its own call. The fourth call walks the single position
    // left after the last block and returns 0, and the fifth ends.
    EXPECT_EQ(read_counts(*r, 1), "1 1 1 0 E");
    // Well under a millisecond; a step per row or page of the box costs far more.
    EXPECT_LT(quarrix::testing::cpu_seconds() - start, 0.5);

    // A fresh reader drains all three in walk order, x outermost.
    auto again = reader_over(file.bytes);
    EXPECT_EQ(read_all(*again),
              "minecraft:stone@(0, 0, 0) minecraft:stone@(5, 1073741824, 7) "
              "minecraft:stone@(2147483646, 2147483646, 2147483645)");
}

TEST(MojangReader, RealSamplesRead) {
    const std::filesystem::path dir = std::filesystem::path(QUARRIX_SAMPLES_DIR) / "mojang";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no samples at " << dir;
    int files = 0;
    // Every file in the sample directory must open and give a box with a non-empty set of non-air
    // blocks inside it. Each is then written over that same box and read back.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto src = open_file_source(entry.path().string());
        ASSERT_TRUE(src.ok()) << entry.path();
        MojangSchematicInputStream r(make_gzip_decoding_chain(std::move(src).value()));
        auto b = r.boundary();
        ASSERT_TRUE(b.ok()) << entry.path() << ": " << b.error();
        ASSERT_TRUE(b->has_value()) << entry.path();
        auto blocks = r.read_to_end_into_vec();
        ASSERT_TRUE(blocks.ok()) << entry.path() << ": " << blocks.error();
        EXPECT_FALSE(blocks->empty()) << entry.path();
        for (const auto& block : *blocks) {
            EXPECT_TRUE((*b)->contains(block.position)) << entry.path();
            EXPECT_FALSE(block.state->is_air()) << entry.path();
        }
        // Written again and read back, the same blocks come out in the same order.
        // Saved over the reader's box, the structure keeps its size and positions.
        auto again = reader_over(write_structure(*blocks, nullptr, **b));
        // The box written is the reader's box, so it must come back unchanged.
        EXPECT_EQ(**again->boundary(), **b) << entry.path();
        auto back = again->read_to_end_into_vec();
        ASSERT_TRUE(back.ok()) << entry.path() << ": " << back.error();
        ASSERT_EQ(back->size(), blocks->size()) << entry.path();
        for (std::size_t i = 0; i < back->size(); ++i) {
            EXPECT_EQ((*back)[i].position, (*blocks)[i].position) << entry.path();
            // Property order follows hash maps; the text form does not.
            EXPECT_EQ((*back)[i].state->to_string(), (*blocks)[i].state->to_string()) << entry.path();
        }
        ++files;
    }
    // At least one sample must have been read, so an empty directory fails.
    EXPECT_GT(files, 0);
}

// ---- writer -------------------------------------------------------------------

TEST(MojangWriter, OneBlockGivesTheFullLayout) {
    auto bytes = write_structure({Block{state("minecraft:stone"), {0, 0, 0}}});
    // Root compound with the empty name, "DataVersion" first.
    ASSERT_GE(bytes.size(), 6u);
    // Bytes 10, 0, 0 open the root compound with an empty name. Bytes 3, 0, 11 start an Int tag
    // whose name is 11 bytes long, the length of "DataVersion".
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6),
              (std::vector<std::uint8_t>{10, 0, 0, 3, 0, 11}));
    auto root = parse_tree(bytes);
    EXPECT_EQ(keys_of(root), (std::vector<std::string>{"DataVersion", "size", "palette", "blocks"}));
    EXPECT_EQ(*root.find("DataVersion")->get<std::int32_t>(), 3465);
    const auto& size = *root.find("size")->get<nbt::List>();
    EXPECT_EQ(size.element_type, TagType::Int);
    ASSERT_EQ(size.items.size(), 3u);
    for (const auto& v : size.items) EXPECT_EQ(*v.get<std::int32_t>(), 1);
    // Air is added after the blocks' own states even when no position needs it.
    EXPECT_EQ(written_palette(root), (std::vector<std::string>{"minecraft:stone", "minecraft:air"}));
    const auto& stone = *root.find("palette")->get<nbt::List>()->items[0].get<nbt::Compound>();
    // A state with no properties gets no "Properties" compound.
    EXPECT_EQ(keys_of(stone), (std::vector<std::string>{"Name"}));
    EXPECT_EQ(written_blocks(root), (std::vector<std::string>{"0,0,0:0"}));
}

TEST(MojangWriter, PaletteAndDenseBlocks) {
    struct Case {
        const char* what;
        std::vector<Block> blocks;
        std::vector<std::string> palette;
        std::vector<std::string> entries;
        std::optional<Boundary> box = std::nullopt;
    };
    const auto stone = state("minecraft:stone");
    // Entries are dense: every position of the box appears, x outermost, with air's index in the
    // gaps. In "negative coordinates" the box runs from (-2, -1, 0) over 3x2x1, so stone at (-2,
    // 0, 0) becomes (0, 1, 0) and dirt at (0, -1, 0) becomes (2, 0, 0). A state keeps its palette
    // entry even after a later write replaces it. Explicit air takes air's place in the palette,
    // and cave air does not stand in for air.
    const std::vector<Case> cases = {
        {"gaps filled with air, x outermost",
         {Block{stone, {2, 0, 1}}},
         {"minecraft:stone", "minecraft:air"},
         {"0,0,0:1", "0,0,1:1", "1,0,0:1", "1,0,1:1", "2,0,0:1", "2,0,1:0"},
         Boundary(0, 0, 0, 3, 1, 2)},
        {"without a box, the box of the blocks: far blocks cost no gap",
         {Block{stone, {302, 61, 301}}, Block{stone, {300, 60, 300}}},
         {"minecraft:stone", "minecraft:air"},
         {"0,0,0:0", "0,0,1:1", "0,1,0:1", "0,1,1:1", "1,0,0:1", "1,0,1:1", "1,1,0:1", "1,1,1:1",
          "2,0,0:1", "2,0,1:1", "2,1,0:1", "2,1,1:0"}},
        {"an offset box: positions from its minimum corner, its air kept",
         {Block{stone, {-5, 70, 3}}},
         {"minecraft:stone", "minecraft:air"},
         {"0,0,0:1", "1,0,0:0"},
         Boundary(-6, 70, 3, 2, 1, 1)},
        {"an empty box keeps its size, all air",
         {},
         {"minecraft:air"},
         {"0,0,0:0", "0,0,1:0"},
         Boundary(10, 20, 30, 1, 1, 2)},
        {"last write at a position wins, the first state keeps its entry",
         {Block{state("minecraft:dirt"), {0, 0, 0}}, Block{stone, {0, 0, 0}}},
         {"minecraft:dirt", "minecraft:stone", "minecraft:air"},
         {"0,0,0:1"}},
        {"out of order with a repeated position, the last write wins",
         {Block{state("minecraft:dirt"), {1, 0, 0}}, Block{stone, {0, 0, 0}}, Block{state("minecraft:sand"), {1, 0, 0}}},
         {"minecraft:dirt", "minecraft:stone", "minecraft:sand", "minecraft:air"},
         {"0,0,0:1", "1,0,0:2"}},
        {"explicit air is reused",
         {Block{state("minecraft:air"), {1, 0, 0}}, Block{stone, {0, 0, 0}}},
         {"minecraft:air", "minecraft:stone"},
         {"0,0,0:1", "1,0,0:0"}},
        {"cave air is its own state",
         {Block{state("minecraft:cave_air"), {0, 0, 0}}},
         {"minecraft:cave_air", "minecraft:air"},
         {"0,0,0:0"}},
        {"negative coordinates are moved into the box",
         {Block{stone, {-2, 0, 0}}, Block{state("minecraft:dirt"), {0, -1, 0}}},
         {"minecraft:stone", "minecraft:dirt", "minecraft:air"},
         {"0,0,0:2", "0,1,0:0", "1,0,0:2", "1,1,0:2", "2,0,0:1", "2,1,0:2"}},
    };
    for (const auto& c : cases) {
        const auto bytes = write_structure(c.blocks, nullptr, c.box);
        auto root = parse_tree(bytes);
        // The blocks list is encoded by hand; the tree writer must agree byte for byte.
        auto again = nbt::serialize_nbt(root);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(*again, bytes) << c.what;
        EXPECT_EQ(written_palette(root), c.palette) << c.what;
        EXPECT_EQ(written_blocks(root), c.entries) << c.what;
    }
}

TEST(MojangWriter, ManyBatchesWithRepeatsMatchALastWinsMap) {
    // Batches of pseudo-random writes over a box that keeps growing, with
    // far more writes than positions, in no particular order.
    const std::vector<StateRef> states = {state("minecraft:stone"), state("minecraft:dirt"),
                                          state("minecraft:oak_log[axis=x]"), state("minecraft:sand")};
    // Keeps only the last state written at each position, which is what the file must show.
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::string> expected;
    SinkLog log;
    MojangSchematicOutputStream w(std::make_unique<MemorySink>(log));
    std::uint32_t seed = 7;
    // A linear congruential generator with a fixed seed, so every run writes the same batches.
    auto rnd = [&](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int batch = 0; batch < 60; ++batch) {
        // The x and z reach grows from 2 to 7 over the 60 batches, so later batches widen the box.
        const auto reach = static_cast<std::uint32_t>(2 + batch / 10);
        std::vector<Block> blocks;
        // Each batch holds from 0 to 39 writes, so some batches are empty.
        for (std::uint32_t i = rnd(40); i > 0; --i) {
            const std::int32_t x = rnd(reach), y = rnd(2), z = rnd(reach);
            const StateRef& s = states[rnd(4)];
            blocks.push_back(Block{s, {x, y, z}});
            expected[{x, y, z}] = s->to_string();
        }
        ASSERT_EQ(*w.write(blocks), blocks.size());
    }
    ASSERT_TRUE(w.complete().ok());
    auto root = parse_tree(log.bytes);
    const auto palette = written_palette(root);
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::string> got;
    for (const std::string& e : written_blocks(root)) {
        std::int32_t x, y, z, i;
        ASSERT_EQ(std::sscanf(e.c_str(), "%d,%d,%d:%d", &x, &y, &z, &i), 4);
        // Air entries are left out: the dense list fills every unwritten position with air, and no
        // test state is air.
        if (palette.at(static_cast<std::size_t>(i)) != "minecraft:air") got[{x, y, z}] = palette.at(static_cast<std::size_t>(i));
    }
    EXPECT_EQ(got, expected);
}

TEST(MojangWriter, StatesDifferingInPropertyOrderGetTwoEntries) {
    // a and b hold the same properties in opposite order.
    auto a = make_state(BlockState("minecraft:chest", {{"facing", "north"}, {"type", "single"}}));
    auto b = make_state(BlockState("minecraft:chest", {{"type", "single"}, {"facing", "north"}}));
    auto root = parse_tree(write_structure({Block{a, {0, 0, 0}}, Block{b, {1, 0, 0}}}));
    const auto& entries = root.find("palette")->get<nbt::List>()->items;
    // The writer gives each order its own entry, plus air, although both render the same text.
    ASSERT_EQ(entries.size(), 3u);
    const auto& chest = *entries[0].get<nbt::Compound>();
    EXPECT_EQ(keys_of(chest), (std::vector<std::string>{"Name", "Properties"}));
    EXPECT_EQ(written_palette(root), (std::vector<std::string>{"minecraft:chest[facing=north,type=single]",
                                                               "minecraft:chest[facing=north,type=single]",
                                                               "minecraft:air"}));
    EXPECT_EQ(written_blocks(root), (std::vector<std::string>{"0,0,0:0", "1,0,0:1"}));
}

TEST(MojangWriter, NoBlocksWritesAnEmptyEndList) {
    auto bytes = write_structure({});
    auto root = parse_tree(bytes);
    EXPECT_EQ(keys_of(root), (std::vector<std::string>{"DataVersion", "size", "palette", "blocks"}));
    EXPECT_EQ(written_palette(root), (std::vector<std::string>{"minecraft:air"}));
    // The last 15 bytes: List tag 9, a name length of 6 and "blocks", element type End, a count of
    // 0 in four bytes, then the root's own End byte.
    const std::vector<std::uint8_t> tail = {9, 0, 6, 'b', 'l', 'o', 'c', 'k', 's', 0, 0, 0, 0, 0, 0};
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - static_cast<long>(tail.size()), bytes.end()), tail);
    // The reader takes the empty End list as an empty blocks list, not as a missing one.
    EXPECT_EQ(read_all(*reader_over(bytes)), "");
}

TEST(MojangWriter, SinkAndSizeFailures) {
    const std::vector<Block> one = {Block{state("minecraft:stone"), {0, 0, 0}}};
    struct Case {
        const char* what;
        std::vector<Block> blocks;
        bool fail_writes, fail_flush;
        std::string expected;
    };
    // With both failing, the flush error is the one reported. The "wraps" case spans x from 0 to
    // 2147483647, 2^31 positions, and is refused while serializing. The other size case spans
    // 70001 by 70001, 4900140001 positions, and is refused by the box check.
    const std::vector<Case> cases = {
        {"write fails", one, true, false, "Failed to serialize NBT: io error: No space left on device (os error 28)"},
        {"flush fails", one, false, true, "Failed to flush NBT: Input/output error (os error 5)"},
        {"both fail", one, true, true, "Failed to flush NBT: Input/output error (os error 5)"},
        {"box wraps past 32 bits",
         {Block{state("minecraft:stone"), {0x7FFFFFFF, 0, 0}}, Block{state("minecraft:stone"), {0, 0, 0}}},
         false, false,
         "Failed to serialize NBT: a dense block list of more than 2147483647 entries is too long for NBT"},
        {"box volume past the list limit",
         {Block{state("minecraft:stone"), {70000, 70000, 0}}, Block{state("minecraft:stone"), {0, 0, 0}}},
         false, false,
         "Mojang: Cannot write Boundary { min_x: 0, min_y: 0, min_z: 0, d_x: 70001, d_y: 70001, d_z: 1 }: "
         "its 4900140001 positions are more than one structure holds (at most 2147483646)"},
    };
    for (const auto& c : cases) {
        SinkLog log;
        log.fail_writes = c.fail_writes;
        log.fail_flush = c.fail_flush;
        MojangSchematicOutputStream w(std::make_unique<MemorySink>(log));
        // write accepts the blocks in every case; failures show only at complete.
        ASSERT_TRUE(w.write(c.blocks).ok());
        Status s = w.complete();
        ASSERT_FALSE(s.ok()) << c.what;
        EXPECT_EQ(s.error(), c.expected) << c.what;
        // Exactly one flush in every case, the failing ones and the refused boxes included.
        EXPECT_EQ(log.flushes, 1) << c.what;
        // Boxes refused for their size leave the sink without a byte.
        if (!c.fail_writes && !c.fail_flush) {
            EXPECT_TRUE(log.bytes.empty()) << c.what;
        }
    }
}

// A structure holds fewer positions than one list can count (2^31 - 1); the
// count is the product of the sides, however small each is.
TEST(MojangWriter, BoxesPastOneListAreRefused) {
    struct Case {
        Boundary box;
        std::string error;  // empty: accepted
    };
    const std::string tail = " positions are more than one structure holds (at most 2147483646)";
    // Traced: 2 x 1 x 1073741824 is 2^31 and 65536 x 65536 x 1 is 2^32, both over the limit though
    // each side fits an Int. A zero or negative side gives no positions and is accepted. The last
    // count is far beyond the 64-bit range, so the product is reported exactly, without wrapping.
    const std::vector<Case> cases = {
        {Boundary(0, 0, 0, 1, 1, 2147483646), ""},
        {Boundary(0, 0, 0, 1, 1, 2147483647),
         "Mojang: Cannot write Boundary { min_x: 0, min_y: 0, min_z: 0, d_x: 1, d_y: 1, d_z: 2147483647 }: its "
         "2147483647" + tail},
        {Boundary(5, -9, 0, 3, 0, 4), ""},
        {Boundary(0, 0, 0, -2, 1, 1), ""},
        {Boundary(0, 0, 0, 2, 1, 1073741824),
         "Mojang: Cannot write Boundary { min_x: 0, min_y: 0, min_z: 0, d_x: 2, d_y: 1, d_z: 1073741824 }: its "
         "2147483648" + tail},
        {Boundary(0, 0, 0, 65536, 65536, 1),
         "Mojang: Cannot write Boundary { min_x: 0, min_y: 0, min_z: 0, d_x: 65536, d_y: 65536, d_z: 1 }: its "
         "4294967296" + tail},
        {Boundary(-1, 0, 0, 2147483647, 2147483647, 2147483647),
         "Mojang: Cannot write Boundary { min_x: -1, min_y: 0, min_z: 0, d_x: 2147483647, d_y: 2147483647, d_z: "
         "2147483647 }: its 9903520300447984150353281023" + tail},
    };
    for (const auto& c : cases) {
        Status s = MojangSchematicOutputStream::check_box(c.box);
        EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << c.box.debug_string();
        if (c.error.empty()) continue;
        // The writer given that box refuses it before writing anything.
        SinkLog log;
        // Given the box up front, the writer refuses it at complete without any write call and
        // leaves the sink empty.
        MojangSchematicOutputStream w(std::make_unique<MemorySink>(log), c.box);
        Status written = w.complete();
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), c.error);
        EXPECT_TRUE(log.bytes.empty());
    }
}

TEST(MojangWriter, RoundTripsThroughTheReader) {
    std::vector<Block> blocks;
    const std::vector<StateRef> states = {state("minecraft:stone"), state("minecraft:oak_log[axis=z]"),
                                          state("minecraft:chest[facing=west,type=left,waterlogged=false]"),
                                          state("minecraft:air")};
    // Positions where (x + 2y + z) mod 3 is 0 are left out, and an index (x + y + z) mod 4 of 3
    // picks air. The blocks present still span the full 5x3x4 box, since (0, 0, 1), (1, 0, 0) and
    // (4, 2, 3) are written.
    for (std::int32_t x = 0; x < 5; ++x)
        for (std::int32_t y = 0; y < 3; ++y)
            for (std::int32_t z = 0; z < 4; ++z)
                if ((x + 2 * y + z) % 3 != 0) blocks.push_back(Block{states[(x + y + z) % 4], {x, y, z}});
    // Written in reverse, read back in XYZ order.
    std::vector<Block> reversed(blocks.rbegin(), blocks.rend());

    // Through the gzip chains as `save` and `open` use them.
    SinkLog log;
    {
        // The block scope ends the writer's life before its bytes are read back through the
        // decoding chain.
        auto w = std::make_unique<MojangSchematicOutputStream>(make_gzip_encoding_chain(std::make_unique<MemorySink>(log)));
        ASSERT_TRUE(w->write(reversed).ok());
        auto s = w->complete();
        ASSERT_TRUE(s.ok()) << s.error();
    }
    MojangSchematicInputStream r(make_gzip_decoding_chain(std::make_unique<BytesSource>(log.bytes)));
    auto b = r.boundary();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(**b, Boundary(0, 0, 0, 5, 3, 4));
    auto back = r.read_to_end_into_vec();
    ASSERT_TRUE(back.ok()) << back.error();
    std::vector<Block> expected;
    // The reader drops air, so the expected list keeps only non-air blocks, in the XYZ order they
    // were generated.
    for (const auto& blk : blocks)
        if (!blk.state->is_air()) expected.push_back(blk);
    ASSERT_EQ(back->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*back)[i].position, expected[i].position) << i;
        EXPECT_EQ((*back)[i].state->to_string(), expected[i].state->to_string()) << i;
    }

    // Negative coordinates come back moved by minus the box's minimum.
    auto shifted = write_structure({Block{states[0], {-3, 2, 7}}, Block{states[1], {0, 0, 0}}});
    auto rs = reader_over(shifted);
    EXPECT_EQ(**rs->boundary(), Boundary(0, 0, 0, 4, 3, 8));
    EXPECT_EQ(read_all(*rs), "minecraft:stone@(0, 2, 7) minecraft:oak_log[axis=z]@(3, 0, 0)");
}
