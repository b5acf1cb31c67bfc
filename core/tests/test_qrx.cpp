/*
 * Tests the QRX schematic reader and writer against byte streams built by hand and against each
 * other. A stream is a header (magic, version, box corner, far-corner offsets, axis order)
 * followed by commands. Each command either defines a palette entry, in full or as a text
 * difference from an earlier entry, or places one block or a run of blocks along the box walk. The
 * helpers cat, str and header assemble inputs, and MemorySink captures writer output. Reader cases
 * feed the bytes through plain, buffered, failing and gzip sources and compare error texts
 * exactly. Writer cases pin exact bytes, read their output back, or round-trip it through gzip
 * files in a temporary directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "io/buffered_source.h"
#include "io/bytes_source.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "stream/any_reader.h"
#include "stream/qrx_reader.h"
#include "stream/qrx_writer.h"
#include "temp_dir.h"
#include "truncating_file_sink.h"

using namespace quarrix;
using Bytes = std::vector<std::uint8_t>;

using test_support::TempDir;

namespace {

// Every well-formed header starts with these eight bytes; the HeaderFailures cases alter them to
// reach the magic and version checks.
const Bytes HEADER_MAGIC_VERSION = {0xC2, 0xA8, 0xAD, 0xC2, 0xA5, 0xAA, 0x14, 0x01};

// Joins the parts in the order given, so a whole file can be written as one list of pieces.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The length goes in as one byte, which matches a var-int only for strings under 128 bytes; every
// text used here stays below that.
Bytes str(const std::string& s) { return cat({{static_cast<std::uint8_t>(s.size())}, text(s)}); }

// Header of a box from (0,0,0) to (mx,my,mz) (each below 128) in `order`.
Bytes header(std::uint8_t mx, std::uint8_t my, std::uint8_t mz, std::uint8_t order = 0) {
    // Always 15 bytes, since each field below 128 fits in one var-int byte. For example, header(0,
    // 0, 3) reads back as Boundary(0, 0, 0, 1, 1, 4): the far-corner fields are each size minus
    // one.
    return cat({HEADER_MAGIC_VERSION, {0, 0, 0, mx, my, mz, order}});
}
// The example file: stone at (0,0,0) and (0,0,1) of a 1x1x4 box.
const Bytes EXAMPLE = cat({header(0, 0, 3), {0x00, 0x00}, str("minecraft:stone"), {0x03, 0x02}});

// Dereferences the parse result without a check, so it is only used on texts that parse.
StateRef state(const std::string& s) { return make_state(*BlockState::from_string(s)); }

// Wraps the bytes in the plain source, which decodes command by command rather than in place.
QRXSchematicInputStream reader_of(const Bytes& b) {
    return QRXSchematicInputStream(std::make_unique<BytesSource>(b));
}

// Reads with `max` until the end or an error; the error text, empty at the end.
std::string read_all(QRXSchematicInputStream& r, std::vector<Block>& out, std::size_t max = 4096) {
    // Each call appends to out, so out ends up holding every block read before the end or the
    // failure.
    for (;;) {
        auto c = r.read(out, max);
        // A failed call returns its text, ending the loop at the first error.
        if (!c) return c.error();
        // An ok result with no count is the end; otherwise the count of blocks just appended is
        // ignored and the loop reads again.
        if (!*c) return "";
    }
}

// Appends every accepted write to the caller's vector; fail_after caps the total size so tests can
// make a sink run out of space.
class MemorySink final : public ByteSink {
public:
    explicit MemorySink(Bytes& out, std::size_t fail_after = SIZE_MAX) : out_(out), fail_after_(fail_after) {}
    IoResult<Unit> write(const std::uint8_t* d, std::size_t n) override {
        // A write that would push the total past the cap is refused whole, so out_ keeps only
        // complete earlier writes. The error mimics an OS no-space error so its text can be
        // checked as it comes back.
        if (out_.size() + n > fail_after_) return IoError{28, "No space left on device (os error 28)"};
        out_.insert(out_.end(), d, d + n);
        return Unit{};
    }
    IoResult<Unit> flush() override { return Unit{}; }

private:
    Bytes& out_;
    std::size_t fail_after_;
};

// Shorthand for a block of state s at (x, y, z).
Block at(const StateRef& s, int x, int y, int z) { return Block{s, BlockPosition{x, y, z}}; }

}  // namespace

// ---- reader ----

TEST(QrxReader, ReadsTheExampleFile) {
    // With max 1 the run of two is split over two calls; with 1024 both blocks arrive in one.
    for (std::size_t max : {1, 1024}) {
        SCOPED_TRACE(max);
        auto r = reader_of(EXAMPLE);
        auto b = r.boundary();
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(**b, Boundary(0, 0, 0, 1, 1, 4));
        std::vector<Block> out;
        std::vector<std::size_t> counts;
        for (;;) {
            auto c = r.read(out, max);
            ASSERT_TRUE(c.ok()) << c.error();
            if (!*c) break;
            counts.push_back(**c);
        }
        // The returned counts show how the run was split: {1, 1} for max 1, {2} otherwise.
        EXPECT_EQ(counts, (max == 1 ? std::vector<std::size_t>{1, 1} : std::vector<std::size_t>{2}));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].state->to_string(), "minecraft:stone");
        EXPECT_EQ(out[0].position, (BlockPosition{0, 0, 0}));
        EXPECT_EQ(out[1].position, (BlockPosition{0, 0, 1}));
        EXPECT_EQ(out[0].state, out[1].state);  // shared, not copied
        // The end stays the end.
        auto again = r.read(out, max);
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(*again);
    }
}

TEST(QrxReader, HeaderFailures) {
    // Each case gives a broken header and the exact text the first read must fail with.
    struct Case {
        const char* name;
        Bytes input;
        std::string error;
    } cases[] = {
        {"empty", {}, "failed to fill whole buffer"},
        {"nbt file", {0x0A, 0x00, 0x00}, "QRX: Invalid magic number. Expected 0x5152584B5442, got 0xA"},
        {"magic too long", Bytes(10, 0xFF), "QRX: VarLong too big"},
        {"magic of all bits", cat({Bytes(9, 0xFF), {0x7F}}),
         "QRX: Invalid magic number. Expected 0x5152584B5442, got 0xFFFFFFFFFFFFFFFF"},
        {"version 2", cat({{0xC2, 0xA8, 0xAD, 0xC2, 0xA5, 0xAA, 0x14, 0x02}, Bytes(7, 0)}),
         "QRX: Unsupported version. Expected 1, got 2"},
        {"corner too long", cat({HEADER_MAGIC_VERSION, Bytes(5, 0xFF)}), "QRX: VarInt too big"},
        {"axis order 6", cat({HEADER_MAGIC_VERSION, Bytes(6, 0), {6}}), "QRX: Invalid AxisOrder 6"},
        {"cut before axis order", cat({HEADER_MAGIC_VERSION, Bytes(6, 0)}), "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = reader_of(c.input);
        std::vector<Block> out;
        // Even with max 0 the header is decoded first, so a broken header fails this call.
        auto first = r.read(out, 0);  // the header comes first even for max 0
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(first.error(), c.error);
        // Nothing is rewound: a later call goes on from where the input stands.
        auto b = r.boundary();
        ASSERT_FALSE(b.ok());
        // Only the empty input is sure to fail the same way again, since nothing there was
        // consumed; for the others the second error depends on where the first stopped, so only
        // the failure itself is checked.
        if (c.input.empty()) {
            EXPECT_EQ(b.error(), c.error);
        }
    }
}

TEST(QrxReader, HeaderEdgeForms) {
    // Over-long magic with zero groups, negative corners, and an empty box.
    Bytes b = cat({{0xC2, 0xA8, 0xAD, 0xC2, 0xA5, 0xAA, 0x94, 0x80, 0x80, 0x00, 0x81, 0x00},
                   {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x80, 0x80, 0x80, 0x80, 0x08, 0x00},
                   {0x00, 0x85, 0x80, 0x80, 0x80, 0x08, 0x00, 0x02}});
    // The header here uses an over-long magic encoding, a negative x corner, the smallest y corner
    // and a zero-length z axis; the header must still parse.
    auto r = reader_of(b);
    auto bd = r.boundary();
    ASSERT_TRUE(bd.ok()) << bd.error();
    // The z size of 0 gives a box without positions, so reading yields no blocks and ends cleanly.
    EXPECT_EQ(**bd, Boundary(-1, INT32_MIN, 0, 2, 6, 1));
    EXPECT_EQ(r.axis_order(), AxisOrder::YXZ);
    std::vector<Block> out;
    EXPECT_EQ(read_all(r, out), "");
    EXPECT_TRUE(out.empty());

    // Bits 4-6 of a 5th var-int byte are ignored, on both decoding paths.
    const Bytes loose = cat({HEADER_MAGIC_VERSION, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0},
                             {0x00, 0x00}, str("minecraft:stone"), {0x03, 0x81, 0x80, 0x80, 0x80, 0x70},
                             {0x03, 0x81, 0x80, 0x80, 0x80, 0x70}, {0x03, 0, 0x03, 0, 0x03, 0, 0x03, 0, 0x03, 0, 0x03, 0}});
    // The same bytes go through both the in-place decoder (buffered) and the byte-by-byte one
    // (plain), and both must ignore the extra high bits.
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered);
        QRXSchematicInputStream lr(buffered ? std::unique_ptr<ByteSource>(std::make_unique<BufferedSource>(
                                                  std::make_unique<BytesSource>(loose)))
                                            : std::make_unique<BytesSource>(loose));
        auto lb = lr.boundary();
        ASSERT_TRUE(lb.ok()) << lb.error();
        EXPECT_EQ(**lb, Boundary(-1, 0, 0, 2, 1, 1));
        std::vector<Block> two;
        EXPECT_EQ(read_all(lr, two), "");
        // Each of the two run commands places one block, which fills the two-position box exactly.
        EXPECT_EQ(two.size(), 2u);  // two runs of 1
    }

    // The far z field is below the near one, so the box has no z positions and the first block
    // already runs out of room.
    auto inverted = reader_of(cat({HEADER_MAGIC_VERSION, {0, 0, 2, 0, 0, 1, 0, 0, 0}, str("minecraft:stone"), {2}}));
    auto ib = inverted.boundary();
    ASSERT_TRUE(ib.ok());
    EXPECT_EQ((*ib)->d_z, 0);
    // The count in the message is the number of blocks placed before the fault, here 0.
    EXPECT_EQ(read_all(inverted, out), "QRX: Ran out of positions in boundary after reading 0 blocks");
}

TEST(QrxReader, CommandFailures) {
    const Bytes stone = cat({{0x00, 0x00}, str("minecraft:stone")});
    // The expected texts are taken from the state library itself, so these cases follow its
    // wording rather than fixing it.
    auto parse_msg = BlockState::from_string("foo:bar[a=b]");
    ASSERT_FALSE(parse_msg.ok());
    std::string long_name(70, 'n');
    // Renaming to an 80-character name must fail; that failure text becomes the expected Diff
    // error below.
    auto diff_msg = BlockState("minecraft:stone", {}).update("minecraft:" + long_name);
    ASSERT_FALSE(diff_msg.ok());
    // Commands decode as the cases show: 0x07 names key 6 because an odd command c is a run of key
    // c - 1. 0xFF FF FF FF 0F is the var-int -1, so as a run it names key -2, while the even -2 is
    // a block of key -2. Keys are even, so a reference to 3 is always missing.
    struct Case {
        const char* name;
        Bytes commands;
        std::string error;
    } cases[] = {
        {"run of an unknown key", {0x07, 0x05}, "QRX: Unknown Palette ID 6"},
        {"command -1", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}, "QRX: Unknown Palette ID -2"},
        {"command -2", {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}, "QRX: Unknown Palette ID -2"},
        {"block of a later key", cat({stone, {0x04}}), "QRX: Unknown Palette ID 4"},
        {"diff of its own key", cat({{0x01, 0x02}, str("+a=b")}), "QRX: Missing Ref ID 2"},
        {"diff of an odd key", cat({stone, {0x01, 0x03}, str("+a=b")}), "QRX: Missing Ref ID 3"},
        {"unparsable state", cat({{0x00, 0x00}, str("foo:bar[a=b]")}), "QRX: Parse error: " + parse_msg.error()},
        {"unappliable diff", cat({stone, {0x01, 0x02}, str("minecraft:" + long_name)}),
         "QRX: Diff error: " + diff_msg.error()},
        {"negative string length", {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "Negative string length"},
        {"string longer than the input", {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'a'},
         "failed to fill whole buffer"},
        {"bad utf-8", {0x00, 0x00, 0x03, 'a', 0xC3, 0x28}, "invalid utf-8 sequence of 1 bytes from index 1"},
        {"surrogate", {0x00, 0x00, 0x04, 'a', 'b', 0xED, 0xA0}, "invalid utf-8 sequence of 1 bytes from index 2"},
        {"bad third byte", {0x00, 0x00, 0x03, 0xE2, 0x82, 'x'}, "invalid utf-8 sequence of 2 bytes from index 0"},
        {"cut utf-8", {0x00, 0x00, 0x03, 'a', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 1"},
        {"cut operand", cat({stone, {0x03}}), "failed to fill whole buffer"},
        {"run length too long", cat({stone, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}), "QRX: VarInt too big"},
        {"negative run length", cat({stone, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}), "QRX: Negative run length -1"},
        {"run past the box", cat({stone, {0x03, 0x05}}), "QRX: Ran out of positions in boundary after reading 4 blocks"},
        {"air run past the box", cat({{0x00, 0x00}, str("minecraft:air"), {0x03, 0x05}}),
         "QRX: Ran out of positions in boundary after reading 4 blocks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case shares the 1x1x4 box, so a run of 5 overflows it after 4 blocks.
        auto r = reader_of(cat({header(0, 0, 3), c.commands}));
        std::vector<Block> out;
        EXPECT_EQ(read_all(r, out), c.error);
        // Through a buffer, with bytes behind the fault, commands are decoded
        // in place; the failures must not change. (Faults at the input's end
        // need that end, so they are left out here.)
        if (c.error == "failed to fill whole buffer") continue;
        // The padding keeps the buffered source from reaching the end, so the fault is met during
        // in-place decoding.
        QRXSchematicInputStream buffered(std::make_unique<BufferedSource>(
            std::make_unique<BytesSource>(cat({header(0, 0, 3), c.commands, Bytes(16, 0x02)}))));
        std::vector<Block> out2;
        EXPECT_EQ(read_all(buffered, out2), c.error);
    }
}

// Random streams are written by the writer and read back through both sources; both must give
// exactly the blocks written.
TEST(QrxReader, BufferedAndPlainSourcesAgree) {
    // The buffered source takes the in-place decoding; the plain one reads
    // command by command. Over 64 states, keys and run commands take two
    // var-int bytes; runs reach two-byte lengths, cross rows and the end of
    // a read call; air runs skip positions.
    struct Case {
        const char* name;
        int states;
        Boundary box;
        AxisOrder order;
        std::size_t max;
    } cases[] = {
        {"two-byte keys", 100, Boundary(0, 0, 0, 40, 30, 50), AxisOrder::XYZ, 333},
        {"one-byte keys", 20, Boundary(0, 0, 0, 40, 30, 50), AxisOrder::XYZ, 333},
        {"inner axis x", 20, Boundary(-5, 3, 7, 37, 11, 13), AxisOrder::ZYX, 4096},
        {"inner axis y", 20, Boundary(-5, 3, 7, 37, 11, 13), AxisOrder::XZY, 1},
        {"rows of one", 20, Boundary(0, 0, 0, 30, 30, 1), AxisOrder::YXZ, 777},
        {"wrapping corner", 20, Boundary(INT32_MAX - 2, INT32_MIN, 0, 6, 5, 40), AxisOrder::YZX, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<StateRef> states;
        for (int i = 0; i < c.states; ++i)
            states.push_back(state("minecraft:b" + std::to_string(i % 10) + "[n=" + std::to_string(i) + "]"));
        // Air is one of the random picks, so runs of air become skipped positions in the written
        // stream.
        states.push_back(BlockState::air_arc());
        // A fixed seed keeps every case reproducible.
        std::mt19937 rng(5);
        std::vector<Block> blocks;
        BoundaryIterator walk(c.box, c.order);
        std::size_t cur = 0;
        int left = 0;
        while (auto p = walk.next()) {
            // When the current run is used up, a new state and length are drawn: one time in four
            // up to 299, otherwise 0 to 2.
            if (left-- <= 0) {
                cur = rng() % states.size();
                left = rng() % 4 == 0 ? static_cast<int>(rng() % 300) : static_cast<int>(rng() % 3);
            }
            // Air is never handed to the writer; its positions stay empty.
            if (!states[cur]->is_air()) blocks.push_back(Block{states[cur], *p});
        }
        Bytes bytes;
        {
            // The writer only lives inside this block, so its life ends before its bytes are read
            // back.
            QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), c.box, c.order);
            ASSERT_TRUE(w.write(blocks).ok());
        }
        std::vector<Block> plain, buffered;
        auto a = reader_of(bytes);
        EXPECT_EQ(read_all(a, plain, c.max), "");
        QRXSchematicInputStream b(std::make_unique<BufferedSource>(std::make_unique<BytesSource>(bytes)));
        EXPECT_EQ(read_all(b, buffered, c.max), "");
        ASSERT_EQ(plain.size(), blocks.size());
        ASSERT_EQ(buffered.size(), blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_EQ(plain[i].position, blocks[i].position) << i;
            ASSERT_EQ(buffered[i].position, blocks[i].position) << i;
            // The buffered reader's states are compared by value, not by handle, since the reader
            // makes its own states.
            ASSERT_EQ(*buffered[i].state, *blocks[i].state) << i;
        }
    }
}

TEST(QrxReader, RanOutOfPositionsRepeats) {
    // A run of 6 in a 4-position box.
    auto r = reader_of(cat({header(0, 0, 3), {0x00, 0x00}, str("minecraft:stone"), {0x03, 0x06}}));
    std::vector<Block> out;
    // The failure repeats on a second call with the same count of 4; the blocks past the box are
    // never counted again.
    for (int i = 0; i < 2; ++i) {
        auto c = r.read(out, 1024);
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error(), "QRX: Ran out of positions in boundary after reading 4 blocks");
    }
}

// Hands out its bytes, then fails with an OS error instead of ending.
class FailingSource final : public ByteSource {
public:
    // Takes its own copy of the bytes and hands them out in order.
    explicit FailingSource(Bytes b) : bytes_(std::move(b)) {}
    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
        // Once every byte is given out, reads fail with EIO instead of returning 0, so the reader
        // meets an OS error where it would otherwise meet the end.
        if (pos_ == bytes_.size()) return os_error(EIO);
        std::size_t k = std::min(n, bytes_.size() - pos_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), k, buf);
        pos_ += k;
        return k;
    }

private:
    Bytes bytes_;
    std::size_t pos_ = 0;
};

TEST(QrxReader, OnlyACleanEndEndsTheStream) {
    // Compresses plain through the gzip chain into memory.
    auto gzip = [](const Bytes& plain) {
        Bytes out;
        {
            auto chain = make_gzip_encoding_chain(std::make_unique<MemorySink>(out));
            EXPECT_TRUE(chain->write(plain.data(), plain.size()).ok());
        }
        return out;
    };
    const Bytes gz = gzip(EXAMPLE);
    // "minecraft:stond" under the trailer of "minecraft:stone".
    Bytes misnamed = EXAMPLE;
    // Index size - 3 is the last letter of "minecraft:stone", since the two run bytes follow it.
    misnamed[misnamed.size() - 3] = 'd';
    misnamed = gzip(misnamed);
    // A gzip member ends in an 8-byte CRC-32 and length; copying the original's trailer keeps a
    // matching length but a wrong CRC for the renamed data.
    std::copy(gz.end() - 8, gz.end(), misnamed.end() - 8);
    auto edited = [](Bytes b, auto edit) {
        edit(b);
        return b;
    };
    auto gunzip = [](Bytes b) -> std::unique_ptr<ByteSource> {
        return make_gzip_decoding_chain(std::make_unique<BytesSource>(std::move(b)));
    };
    auto plain = [](Bytes b) -> std::unique_ptr<ByteSource> { return std::make_unique<BytesSource>(std::move(b)); };
    const Bytes stone = cat({{0x00, 0x00}, str("minecraft:stone")});
    // The text the gzip decoder reports on a trailer mismatch.
    const std::string checksum = "corrupt gzip stream does not have a matching checksum";
    struct Case {
        const char* name;
        std::unique_ptr<ByteSource> source;
        std::string error;  // empty: the stream ends cleanly
        // How many blocks must arrive before the end or the failure.
        std::size_t blocks;
    } cases[] = {
        {"header alone", plain(header(0, 0, 3)), "", 0},
        {"after a run", plain(EXAMPLE), "", 2},
        {"after a definition", plain(cat({header(0, 0, 3), stone, {0x02}, stone})), "", 1},
        {"verified gzip member", gunzip(gz), "", 2},
        {"cut command number", plain(cat({header(0, 0, 3), stone, {0x02, 0x80}})), "failed to fill whole buffer", 1},
        {"command number too long", plain(cat({header(0, 0, 3), stone, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})),
         "QRX: VarInt too big", 1},
        {"cut run length", plain(cat({header(0, 0, 3), stone, {0x03}})), "failed to fill whole buffer", 0},
        {"cut definition", plain(cat({header(0, 0, 3), {0x00, 0x00, 0x0F}, text("minecraft")})),
         "failed to fill whole buffer", 0},
        {"os error at a command", std::make_unique<FailingSource>(EXAMPLE), "Input/output error (os error 5)", 2},
        {"os error inside a command", std::make_unique<FailingSource>(cat({header(0, 0, 3), stone, {0x03}})),
         "Input/output error (os error 5)", 0},
        {"gzip crc", gunzip(edited(gz, [](Bytes& b) { b[b.size() - 8] ^= 1; })), checksum, 2},
        {"gzip length", gunzip(edited(gz, [](Bytes& b) { b[b.size() - 1] ^= 1; })), checksum, 2},
        {"gzip damaged name", gunzip(misnamed), checksum, 2},
        {"gzip trailer cut", gunzip(Bytes(gz.begin(), gz.end() - 3)), "unexpected end of file", 2},
        {"gzip member cut", gunzip(Bytes(gz.begin(), gz.end() - 12)), "unexpected end of file", 0},
    };
    // The cases are iterated by reference because each one's source is moved into its reader.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        QRXSchematicInputStream r(std::move(c.source));
        std::vector<Block> out;
        // With max 1 each block comes in its own call, so blocks decoded before a fault are
        // counted even when the fault follows them.
        EXPECT_EQ(read_all(r, out, 1), c.error);
        EXPECT_EQ(out.size(), c.blocks);
        // A failure is not followed by a quiet end.
        auto again = r.read(out, 1);
        if (c.error.empty()) {
            ASSERT_TRUE(again.ok());
            EXPECT_FALSE(*again);
        } else {
            ASSERT_FALSE(again.ok());
            EXPECT_EQ(again.error(), c.error);
        }
    }
}

TEST(QrxReader, RunsAcrossCallsAndAirAndOrders) {
    // stone (2), air (4), cave_air with a property (6); a run of 3000 stone,
    // a zero run of stone, 5 air, cave air, one stone.
    Bytes cmds = cat({{0x00, 0x00}, str("minecraft:stone"), {0x01, 0x02}, str("minecraft:air"),
                      {0x01, 0x04}, str("minecraft:cave_air+x=1"),
                      {0x03, 0xB8, 0x17},  // 3000
                      {0x03, 0x00},
                      {0x05, 0x05},
                      {0x06},
                      {0x02}});
    // 1 x 3007 x 1 box in YZX.
    Bytes hdr = cat({HEADER_MAGIC_VERSION, {0, 0, 0, 0, 0xBE, 0x17, 0, 3}});
    // Order byte 3 is YZX; with x and z of size 1, positions step along y.
    auto r = reader_of(cat({hdr, cmds}));
    std::vector<Block> out;
    std::vector<std::size_t> counts;
    for (;;) {
        auto c = r.read(out, 1024);
        ASSERT_TRUE(c.ok()) << c.error();
        if (!*c) break;
        counts.push_back(**c);
    }
    // 1024 + 1024 + 953 = 3001 blocks, so the run of 3000 spans all three calls.
    EXPECT_EQ(counts, (std::vector<std::size_t>{1024, 1024, 953}));
    ASSERT_EQ(out.size(), 3001u);
    // The zero run adds nothing, and the first 3000 blocks take y 0 to 2999.
    for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(out[i].position, (BlockPosition{0, static_cast<int>(i), 0}));
    // The 5 air take y 3000 to 3004 and the cave air takes 3005, neither producing a block, so the
    // last stone lands at 3006.
    EXPECT_EQ(out[3000].position, (BlockPosition{0, 3006, 0}));

    // The positions follow the header's order: ZYX walks x fastest.
    auto zyx = reader_of(cat({HEADER_MAGIC_VERSION, {0, 0, 0, 1, 1, 0, 5}, {0x00, 0x00}, str("minecraft:stone"),
                              {0x03, 0x04}}));
    // Order byte 5 is ZYX on a 2x2x1 box, so the run of 4 visits (0,0,0), (1,0,0), (0,1,0),
    // (1,1,0).
    std::vector<Block> z;
    EXPECT_EQ(read_all(zyx, z), "");
    ASSERT_EQ(z.size(), 4u);
    EXPECT_EQ(z[1].position, (BlockPosition{1, 0, 0}));
    EXPECT_EQ(z[2].position, (BlockPosition{0, 1, 0}));
}

TEST(QrxReader, EmptyDifferenceCopiesTheBase) {
    // The difference from key 2 with an empty text defines key 4; then one block of key 2 and one
    // of key 4.
    auto r = reader_of(cat({header(0, 0, 1), {0x00, 0x00}, str("minecraft:oak_log[axis=y]"), {0x01, 0x02, 0x00},
                            {0x02, 0x04}}));
    std::vector<Block> out;
    EXPECT_EQ(read_all(r, out), "");
    ASSERT_EQ(out.size(), 2u);
    // Key 4 is a separate state object equal in value to key 2, not the same handle.
    EXPECT_NE(out[0].state, out[1].state);
    EXPECT_EQ(*out[0].state, *out[1].state);
}

// ---- writer ----

TEST(QrxWriter, WritesTheByteExactExamples) {
    auto stone = state("minecraft:stone");
    const Bytes stone_def = cat({{0x00, 0x00}, str("minecraft:stone")});
    const Bytes air_diff = cat({{0x01, 0x02}, str("minecraft:air")});
    // calls lists the write calls in order; cursor is the value the last call returns.
    struct Case {
        const char* name;
        std::vector<std::vector<Block>> calls;
        Bytes commands;
        std::size_t cursor;
    } cases[] = {
        {"one write",
         {{at(stone, 0, 0, 0), at(stone, 0, 0, 1), at(stone, 0, 0, 3)}},
         cat({stone_def, {0x03, 0x02}, air_diff, {0x04}, {0x02}}),
         4},
        {"split writes",
         {{at(stone, 0, 0, 0)}, {at(stone, 0, 0, 1), at(stone, 0, 0, 3)}},
         cat({stone_def, {0x02}, {0x02}, air_diff, {0x04}, {0x02}}),
         4},
        {"gap first",
         {{at(stone, 0, 0, 2)}},
         cat({{0x00, 0x00}, str("minecraft:air"), {0x03, 0x02}, {0x01, 0x02}, str("minecraft:stone"), {0x04}}),
         3},
        {"empty list", {{}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        // A 1x1x4 box in XYZ walks z from 0 to 3.
        QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), Boundary(0, 0, 0, 1, 1, 4), AxisOrder::XYZ);
        std::size_t cursor = 0;
        for (const auto& call : c.calls) {
            auto r = w.write(call);
            ASSERT_TRUE(r.ok()) << r.error();
            // The write result is the index of the position just after the last block placed, e.g.
            // 4 after a block at z 3.
            cursor = *r;
        }
        EXPECT_EQ(cursor, c.cursor);
        // Even the empty list still gives the header, and no commands.
        EXPECT_EQ(bytes, cat({header(0, 0, 3), c.commands}));
    }
}

TEST(QrxWriter, CornersRoundTrip) {
    struct Case {
        const char* name;
        Boundary box;
        BlockPosition block;
        Bytes min_x_bytes;
    } cases[] = {
        {"negative corner", Boundary(-1, 0, 0, 2, 1, 1), {-1, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        // The box walk wraps past the largest coordinate; so must the writer.
        {"box across the coordinate range end", Boundary(INT32_MAX - 1, 0, 0, 3, 1, 1), {INT32_MIN, 0, 0},
         {0xFE, 0xFF, 0xFF, 0xFF, 0x07}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), c.box, AxisOrder::XYZ);
        auto wr = w.write(std::vector<Block>{Block{state("minecraft:stone"), c.block}});
        ASSERT_TRUE(wr.ok()) << wr.error();
        // Bytes 8 to 12 are the x corner var-int that follows the eight magic and version bytes;
        // -1 and INT32_MAX - 1 both take five bytes.
        EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 13), c.min_x_bytes);
        auto r = reader_of(bytes);
        std::vector<Block> out;
        EXPECT_EQ(read_all(r, out), "");
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].position, c.block);
        // The block sits at the third position of a box that wraps from INT32_MAX to INT32_MIN, so
        // the writer must place it at index 2.
        EXPECT_EQ(**r.boundary(), c.box);
    }
}

TEST(QrxWriter, DifferencesUseTheClosestEntry) {
    auto stone = state("minecraft:stone");
    auto log_y = state("minecraft:oak_log[axis=y]");
    auto log_x = state("minecraft:oak_log[axis=x]");
    // Same pairs in another order: a separate entry, written as the empty
    // difference, which reads back as a copy of the first: the same text form.
    auto ab = make_state(BlockState("minecraft:wall", {{"a", "1"}, {"b", "2"}}));
    auto ba = make_state(BlockState("minecraft:wall", {{"b", "2"}, {"a", "1"}}));
    Bytes bytes;
    QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), Boundary(0, 0, 0, 5, 1, 1), AxisOrder::XYZ);
    ASSERT_TRUE(w.write(std::vector<Block>{at(stone, 0, 0, 0), at(log_y, 1, 0, 0), at(log_x, 2, 0, 0),
                                           at(ab, 3, 0, 0), at(ba, 4, 0, 0)})
                    .ok());
    // log_y is written as a difference from stone (key 2) and becomes key 4; log_x is written as
    // "+axis=x" against key 4 and becomes key 6.
    Bytes expected = cat({header(4, 0, 0), {0x00, 0x00}, str("minecraft:stone"), {0x02},
                          {0x01, 0x02}, str("minecraft:oak_log+axis=y"), {0x04},
                          {0x01, 0x04}, str("+axis=x"), {0x06}});
    // The bytes for ab come between these parts and are not pinned.
    ASSERT_GT(bytes.size(), expected.size());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + expected.size()), expected);
    // ba is the empty difference from key 8 (ab), giving key 10, followed by its one block.
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), cat({{0x01, 0x08}, str(""), {0x0A}}));

    auto r = reader_of(bytes);
    std::vector<Block> out;
    EXPECT_EQ(read_all(r, out), "");
    ASSERT_EQ(out.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(out[i].state->to_string(), (std::vector<StateRef>{stone, log_y, log_x, ab, ba}[i])->to_string()) << i;
}

TEST(QrxWriter, ClosestEntryIsTheEarliestOfTheShortest) {
    // States of at most one pair read back through any difference text, so
    // the writer must choose as a plain walk over its entries in the order
    // they were defined does: the earliest of the shortest. Short texts make
    // many ties.
    const char* names[] = {"minecraft:a", "minecraft:bb", "minecraft:stone", "minecraft:b", "minecraft:cc"};
    // Texts of one or two characters make many differences of equal length, so ties decide most
    // choices.
    const char* texts[] = {"a", "bb", "k", "1", "22", "x"};
    std::mt19937 rng(11);
    std::vector<StateRef> states;
    // Duplicates by value are dropped, so each of the 600 states needs its own definition.
    std::unordered_map<StateRef, int, StateRefHash, StateRefEq> seen;
    while (states.size() < 600) {
        Properties pairs;
        if (rng() % 4) pairs.emplace_back(texts[rng() % 6], texts[rng() % 6]);
        // One name in three gets a suffix, so names differ by small amounts too.
        auto s = make_state(BlockState(names[rng() % 5] + std::string(rng() % 3 ? "" : texts[rng() % 6]), pairs));
        if (seen.emplace(s, 0).second) states.push_back(s);
    }
    // Seven bits per byte, low bits first, high bit set while more follow; negative values use
    // their 32-bit pattern and so take five bytes. For example, 130 gives 0x82 0x01.
    auto var_int = [](std::int32_t v) {
        Bytes out;
        auto u = static_cast<std::uint32_t>(v);
        for (; u >= 0x80; u >>= 7) out.push_back(static_cast<std::uint8_t>((u & 0x7F) | 0x80));
        out.push_back(static_cast<std::uint8_t>(u));
        return out;
    };
    // The 600 states fill a 1x10x60 box.
    Bytes expected = header(0, 9, 59);
    std::vector<StateRef> palette;  // entry i has the key 2 i + 2
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const StateRef& s = states[i];
        // The key the next entry receives, e.g. 2 for the first and 4 for the second.
        const auto key = static_cast<std::int32_t>(2 * palette.size() + 2);
        if (palette.empty()) {
            // The first state has nothing to differ from, so it is defined in full.
            expected = cat({expected, {0x00, 0x00}, str(s->to_string())});
        } else {
            std::int32_t best = 0;
            std::string best_text;
            for (std::size_t e = 0; e < palette.size(); ++e) {
                std::string d = palette[e]->difference(*s);
                // best is 0 only before the first entry; a strict less-than keeps the earliest
                // entry among equal lengths.
                if (!best || d.size() < best_text.size()) best = static_cast<std::int32_t>(2 * e + 2), best_text = d;
            }
            // Each later state is a difference command naming its chosen base key.
            expected = cat({expected, {0x01}, var_int(best), str(best_text)});
        }
        // Every state is distinct, so each is placed with a single-block command right after its
        // definition.
        expected = cat({expected, var_int(key)});
        palette.push_back(s);
        // XYZ walks z fastest here, so state i sits at y = i / 60, z = i % 60; state 61, for
        // example, is at (0, 1, 1).
        blocks.push_back(at(s, 0, static_cast<int>(i / 60), static_cast<int>(i % 60)));
    }
    Bytes bytes;
    QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), Boundary(0, 0, 0, 1, 10, 60), AxisOrder::XYZ);
    ASSERT_TRUE(w.write(blocks).ok());
    EXPECT_EQ(bytes, expected);
}

TEST(QrxWriter, StatesOfManyKeys) {
    // 63 keys and more: past the width of a mask of every subset. Each state
    // and a relative of it with one value changed read back as themselves.
    for (int keys : {62, 63, 64, 70}) {
        SCOPED_TRACE(std::to_string(keys) + " keys");
        Properties pairs;
        // Key names run k100, k101, and so on, so they all sort the same way whatever their count.
        for (int k = 0; k < keys; ++k) pairs.emplace_back("k" + std::to_string(100 + k), "v");
        auto first = make_state(BlockState("minecraft:big", pairs));
        // The second state differs from the first only in pair 5, so it is written as a small
        // difference.
        pairs[5].second = "w";
        auto second = make_state(BlockState("minecraft:big", pairs));
        Bytes bytes;
        QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), Boundary(0, 0, 0, 1, 1, 3), AxisOrder::XYZ);
        ASSERT_TRUE(w.write(std::vector<Block>{at(state("minecraft:stone"), 0, 0, 0), at(first, 0, 0, 1),
                                               at(second, 0, 0, 2)})
                        .ok());
        auto r = reader_of(bytes);
        std::vector<Block> out;
        ASSERT_EQ(read_all(r, out), "");
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1].state->to_string(), first->to_string());
        EXPECT_EQ(out[2].state->to_string(), second->to_string());
    }
}

TEST(QrxWriter, StatesReadBackAsThemselvesOrAreRefused) {
    // States drawn from the characters that the text forms treat specially:
    // saved and read back, each has the same name and pairs (in any order),
    // or its write is refused and its position stays empty.
    const std::vector<std::string> bits = {"a", "b", "z", "_", "0", "7", "/", ".", "-", "+", ":", ",", "=",
                                           "[", "]", " ", "\u00e9", "minecraft:", "A"};
    const std::vector<std::string> prefixes = {"minecraft:", "minecraft:", "mymod:", "", "create:", " minecraft:"};
    for (std::uint32_t seed = 1; seed <= 25; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Builds a word from plain letters and the special pieces, up to most pieces long.
        auto word = [&](std::size_t most) {
            std::string w;
            // One word in twelve is 65 to 74 letters long, past the name limit, which forces some
            // refusals.
            if (rng() % 12 == 0) return std::string(65 + rng() % 10, 'q');  // beyond the name limit
            for (std::size_t n = rng() % (most + 1); n > 0; --n)
                w += rng() % 3 ? std::string(1, static_cast<char>('a' + rng() % 6)) : bits[rng() % bits.size()];
            return w;
        };
        std::vector<StateRef> states;
        for (int i = 0; i < 200; ++i) {
            Properties pairs;
            for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
                // One time in five a key repeats the first pair's key, giving states with
                // duplicate keys.
                std::string key = rng() % 5 == 0 && !pairs.empty() ? pairs.front().first : word(4);
                pairs.emplace_back(key, word(4));
            }
            // Often a relative of an earlier state: the same name, a pair changed.
            if (!states.empty() && rng() % 2) {
                const StateRef& base = states[rng() % states.size()];
                Properties p = base->property_list();
                // Either one value changes or the pairs are replaced; a later shuffle then tests
                // that pair order need not survive.
                if (!p.empty() && rng() % 2) p[rng() % p.size()].second = word(3);
                else p = pairs;
                if (rng() % 3 == 0) std::shuffle(p.begin(), p.end(), rng);
                states.push_back(make_state(BlockState(base->name(), p)));
            } else {
                states.push_back(make_state(BlockState(prefixes[rng() % prefixes.size()] + word(8), pairs)));
            }
        }
        // One z position per state, so state i belongs at (0, 0, i).
        const Boundary box(0, 0, 0, 1, 1, static_cast<std::int32_t>(states.size()));
        Bytes bytes;
        QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), box, AxisOrder::XYZ);
        std::vector<bool> refused(states.size());
        for (std::size_t i = 0; i < states.size(); ++i) {
            // One block per call, so a refusal affects only its own state.
            auto r = w.write(std::vector<Block>{at(states[i], 0, 0, static_cast<int>(i))});
            if (r) continue;
            refused[i] = true;
            // rfind with start 0 checks that the message begins with this text.
            EXPECT_EQ(r.error().rfind("QRX: Block state " + quoted_text(states[i]->to_string()) + " cannot be written", 0), 0u)
                << r.error();
            EXPECT_NE(r.error().find("Mojang format"), std::string::npos);
        }
        // Refusals do not close the stream; complete must still succeed.
        ASSERT_TRUE(w.complete().ok());
        auto back = reader_of(bytes);
        std::vector<Block> out;
        ASSERT_EQ(read_all(back, out), "");
        std::size_t j = 0;
        for (std::size_t i = 0; i < states.size(); ++i) {
            // Refused states and air leave their position empty, so j only advances over states
            // that were written.
            if (refused[i] || states[i]->is_air()) continue;
            ASSERT_LT(j, out.size());
            EXPECT_EQ(out[j].position, (BlockPosition{0, 0, static_cast<int>(i)}));
            EXPECT_TRUE(same_text_form(*out[j].state, *states[i]))
                << states[i]->debug_string() << " read back as " << out[j].state->debug_string();
            ++j;
        }
        EXPECT_EQ(j, out.size());
        // Both outcomes occur often.
        const auto refusals = std::count(refused.begin(), refused.end(), true);
        // Between 11 and 179 refusals out of 200 means both outcomes are exercised for every seed.
        EXPECT_GT(refusals, 10);
        EXPECT_LT(refusals, 180);
    }
}

TEST(QrxWriter, Refusals) {
    auto stone = state("minecraft:stone");
    // 2048 * 1024 * 1024 is 2^31 positions, one more than INT32_MAX, and is refused; the
    // 1x1xINT32_MAX box is accepted, and its write only fails on the out-of-order block.
    struct Case {
        const char* name;
        Boundary box;
        std::vector<Block> blocks;
        std::string error;
        std::size_t blocks_kept;  // blocks written before the refusal
    } cases[] = {
        {"out of order", Boundary(0, 0, 0, 1, 1, 4), {at(stone, 0, 0, 2), at(stone, 0, 0, 1)},
         "QRX: Blocks out of order. Current cursor at 3, but received block at 1", 1},
        {"repeated position", Boundary(0, 0, 0, 1, 1, 4), {at(stone, 0, 0, 0), at(stone, 0, 0, 0)},
         "QRX: Blocks out of order. Current cursor at 1, but received block at 0", 1},
        {"outside the box", Boundary(0, 0, 0, 1, 1, 4), {at(stone, 0, 0, 0), at(stone, 0, 0, 4)},
         "QRX: Block at (0, 0, 4) is outside the boundary", 1},
        {"box too large", Boundary(0, 0, 0, 2048, 1024, 1024), {at(stone, 0, 0, 0)},
         "QRX: Boundary holds too many positions to write (" + Boundary(0, 0, 0, 2048, 1024, 1024).debug_string() + ")", 0},
        {"box of the largest sizes", Boundary(0, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX), {at(stone, 0, 0, 0)},
         "QRX: Boundary holds too many positions to write (" +
             Boundary(0, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX).debug_string() + ")",
         0},
        {"box of the most positions", Boundary(0, 0, 0, 1, 1, INT32_MAX), {at(stone, 0, 0, 1), at(stone, 0, 0, 0)},
         "QRX: Blocks out of order. Current cursor at 2, but received block at 0", 1},
        // A negative size must not count as a huge axis.
        {"box without positions", Boundary(0, 0, 0, -1, 1, 1), {at(stone, 5, 0, 0)},
         "QRX: Block at (5, 0, 0) is outside the boundary", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), c.box, AxisOrder::XYZ);
        auto r = w.write(c.blocks);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        // Whatever was written before the refusal must still read back as a complete stream
        // holding exactly the blocks kept.
        auto back = reader_of(bytes);
        std::vector<Block> out;
        EXPECT_EQ(read_all(back, out), "");
        EXPECT_EQ(out.size(), c.blocks_kept);
    }
}

TEST(QrxWriter, StatesGivenByShortLivedHandles) {
    // Callers may hand each list fresh handles and drop them after the call;
    // a later state must not be taken for an earlier one that merely had
    // the same address.
    Bytes bytes;
    QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), Boundary(0, 0, 0, 6, 1, 1), AxisOrder::XYZ);
    const char* names[] = {"minecraft:stone", "minecraft:dirt", "minecraft:stone",
                           "minecraft:glass", "minecraft:stone", "minecraft:sand"};
    for (int i = 0; i < 6; ++i) {
        // Each call's handle is fresh and dropped right after, so stone comes in at 0, 2 and 4
        // under handles that may reuse old addresses.
        auto r = w.write(std::vector<Block>{at(state(names[i]), i, 0, 0)});
        ASSERT_TRUE(r.ok()) << r.error();
    }
    auto r = reader_of(bytes);
    std::vector<Block> out;
    EXPECT_EQ(read_all(r, out), "");
    ASSERT_EQ(out.size(), 6u);
    // Each position must come back with its own name, so no later state was mistaken for an
    // earlier one.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i].state->to_string(), names[i]) << i;
}

TEST(QrxWriter, CompleteAndClosed) {
    auto stone = state("minecraft:stone");
    Bytes bytes;
    {
        QRXSchematicOutputStream w(std::make_unique<MemorySink>(bytes), Boundary(0, 0, 0, 1, 1, 4), AxisOrder::XYZ);
        // complete writes the header even when nothing was written.
        ASSERT_TRUE(w.complete().ok());
        EXPECT_EQ(bytes, header(0, 0, 3));  // the header, though nothing was written
        // After complete the writer refuses more blocks and writes nothing more.
        auto r = w.write(std::vector<Block>{at(stone, 0, 0, 0)});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "QRX: Stream is closed");
        EXPECT_EQ(bytes, header(0, 0, 3));
        // A second complete is accepted.
        EXPECT_TRUE(w.complete().ok());
    }

    // A failing sink: its text comes back, and a failed header is retried.
    Bytes out;
    // The cap of 5 bytes is below the 15-byte header, so the header write fails.
    QRXSchematicOutputStream w(std::make_unique<MemorySink>(out, 5), Boundary(0, 0, 0, 1, 1, 4), AxisOrder::XYZ);
    auto r = w.write(std::vector<Block>{at(stone, 0, 0, 0)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No space left on device (os error 28)");
    // The sink refused the whole header, so nothing was kept.
    EXPECT_TRUE(out.empty());
}

TEST(QrxGzip, RoundTripsThroughAFile) {
    TempDir dir("qrx");
    // Air and cave air are among the states; their positions come back empty.
    std::vector<StateRef> states = {BlockState::air_arc(), state("minecraft:cave_air")};
    for (int i = 0; i < 18; ++i)
        states.push_back(state("minecraft:block_" + std::to_string(i % 6) + "[level=" + std::to_string(i / 6) + "]"));
    std::mt19937 rng(11);

    for (AxisOrder order : {AxisOrder::XYZ, AxisOrder::ZXY}) {
        SCOPED_TRACE(static_cast<int>(order));
        const Boundary box(-5, 60, 100, 17, 9, 23);
        // Blocks in the writer's order, with runs, gaps and air.
        std::vector<Block> all;
        BoundaryIterator walk(box, order);
        while (auto p = walk.next()) {
            // One position in five is skipped to make gaps.
            if (rng() % 5 == 0) continue;  // a gap
            // One time in three a block repeats the last state, making runs.
            const auto& s = rng() % 3 == 0 && !all.empty() ? all.back().state : states[rng() % states.size()];
            all.push_back(Block{s, *p});
        }
        auto path = (dir.path / "box.qrx").string();
        {
            auto sink = create_file_sink(path);
            ASSERT_TRUE(sink.ok());
            QRXSchematicOutputStream w(make_gzip_encoding_chain(std::move(sink).value()), box, order);
            // Writes go in chunks of 777, so runs and gaps cross call boundaries.
            for (std::size_t i = 0; i < all.size(); i += 777) {
                std::span<const Block> part(all.data() + i, std::min<std::size_t>(777, all.size() - i));
                auto r = w.write(part);
                ASSERT_TRUE(r.ok()) << r.error();
            }
            ASSERT_TRUE(w.complete().ok());
        }
        auto src = open_file_source(path);
        ASSERT_TRUE(src.ok());
        QRXSchematicInputStream r(make_gzip_decoding_chain(std::move(src).value()));
        std::vector<Block> back;
        EXPECT_EQ(read_all(r, back, 1000), "");
        EXPECT_EQ(**r.boundary(), box);
        EXPECT_EQ(r.axis_order(), order);

        std::vector<Block> expected;
        // Only non-air blocks are expected back, in the writer's order.
        for (const auto& b : all)
            if (!b.state->is_air()) expected.push_back(b);
        ASSERT_EQ(back.size(), expected.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            ASSERT_EQ(back[i].position, expected[i].position) << i;
            ASSERT_EQ(*back[i].state, *expected[i].state) << i;
        }
    }
}

TEST(QrxGzip, CompleteWithoutWriteKeepsTheBox) {
    TempDir dir("qrx");
    auto path = (dir.path / "empty.qrx").string();
    {
        auto sink = create_file_sink(path);
        ASSERT_TRUE(sink.ok());
        // The box has no blocks, but its corner and sizes must survive.
        QRXSchematicOutputStream w(make_gzip_encoding_chain(std::move(sink).value()), Boundary(-3, 60, 7, 2, 1, 5),
                                   AxisOrder::XYZ);
        ASSERT_TRUE(w.complete().ok());
    }
    auto src = open_file_source(path);
    ASSERT_TRUE(src.ok());
    QRXSchematicInputStream r(make_gzip_decoding_chain(std::move(src).value()));
    auto b = r.boundary();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(**b, Boundary(-3, 60, 7, 2, 1, 5));
    std::vector<Block> out;
    EXPECT_EQ(read_all(r, out), "");
    EXPECT_TRUE(out.empty());
}

TEST(QrxGzip, TransferIntoAWriterSavesWhatIsLeft) {
    // 5000 positions: stone runs broken by air, read partly, then saved.
    TempDir dir("qrx");
    // The box is 1x1x5000: 2000 stone, 1000 air, then 2000 stone.
    Bytes src = cat({HEADER_MAGIC_VERSION, {0, 0, 0, 0, 0, 0x87, 0x27, 0},  // 1 x 1 x 5000
               {0x00, 0x00}, str("minecraft:stone"), {0x01, 0x02}, str("minecraft:air"),
               {0x03, 0xD0, 0x0F},  // 2000 stone
               {0x05, 0xE8, 0x07},  // 1000 air
               {0x03, 0xD0, 0x0F}});
    QRXSchematicInputStream reader(std::make_unique<BytesSource>(src));
    // Reads the first 1500 stone, leaving 500 of the first run.
    auto head = reader.read_next(1500);
    ASSERT_TRUE(head.ok());
    ASSERT_EQ((*head)->size(), 1500u);

    auto path = (dir.path / "rest.qrx").string();
    auto sink = create_file_sink(path);
    ASSERT_TRUE(sink.ok());
    auto bd = reader.boundary();
    ASSERT_TRUE(bd.ok());
    auto writer = std::make_unique<QRXSchematicOutputStream>(make_gzip_encoding_chain(std::move(sink).value()),
                                                             **bd, AxisOrder::XYZ);
    // transfer_into hands the rest of the reader's blocks to the writer, which it takes ownership
    // of.
    auto t = reader.transfer_into(std::move(writer));
    ASSERT_TRUE(t.ok()) << t.error();

    auto in = open_file_source(path);
    ASSERT_TRUE(in.ok());
    QRXSchematicInputStream back(make_gzip_decoding_chain(std::move(in).value()));
    auto all = back.read_to_end_into_vec();
    ASSERT_TRUE(all.ok()) << all.error();
    // 500 stone left from the first run plus the 2000 of the last gives 2500; the air between them
    // adds no blocks.
    ASSERT_EQ(all->size(), 2500u);
    EXPECT_EQ(all->front().position, (BlockPosition{0, 0, 1500}));
    // The 500th block ends the first run at z 1999; the next jumps to 3000, past the air.
    EXPECT_EQ((*all)[499].position, (BlockPosition{0, 0, 1999}));
    EXPECT_EQ((*all)[500].position, (BlockPosition{0, 0, 3000}));
    EXPECT_EQ(all->back().position, (BlockPosition{0, 0, 4999}));
}

TEST(QrxGzip, ReadersReportTheirOrderSoQrxSavesAsQrx) {
    // A file in each order, read by the QRX reader and through detection:
    // a writer in the order the reader reports takes every block, and the
    // copy reads back the same, in the same order.
    auto stone = state("minecraft:stone");
    auto log = state("minecraft:oak_log[axis=x]");
    const Boundary box(3, -2, 5, 2, 3, 4);
    for (AxisOrder order : {AxisOrder::XYZ, AxisOrder::XZY, AxisOrder::YXZ, AxisOrder::YZX, AxisOrder::ZXY,
                            AxisOrder::ZYX}) {
        for (bool detected : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(order)) + (detected ? " detected" : " named"));
            std::vector<Block> blocks;
            BoundaryIterator walk(box, order);
            int i = 0;
            while (auto p = walk.next())
                if (++i % 5) blocks.push_back(Block{i % 3 ? stone : log, *p});
            Bytes file;
            QRXSchematicOutputStream w(std::make_unique<MemorySink>(file), box, order);
            ASSERT_TRUE(w.write(blocks).ok());

            std::unique_ptr<SchematicInputStream> in;
            // new_from_known detects the format from the bytes and must still report the file's
            // order.
            if (detected) in = AnySchematicInputStream::new_from_known(std::make_unique<BytesSource>(file));
            else in = std::make_unique<QRXSchematicInputStream>(std::make_unique<BytesSource>(file));
            auto b = in->boundary();
            ASSERT_TRUE(b.ok() && b->has_value());
            EXPECT_EQ(in->block_order(), order);
            Bytes copy;
            // The writer refuses out-of-order blocks, so the transfer only succeeds if the
            // reported order matches the file's.
            auto t = in->transfer_into(std::make_unique<QRXSchematicOutputStream>(std::make_unique<MemorySink>(copy),
                                                                                  **b, in->block_order()));
            ASSERT_TRUE(t.ok()) << t.error();
            auto back = reader_of(copy);
            std::vector<Block> out;
            EXPECT_EQ(read_all(back, out), "");
            EXPECT_EQ(back.axis_order(), order);
            ASSERT_EQ(out.size(), blocks.size());
            for (std::size_t k = 0; k < out.size(); ++k) {
                EXPECT_EQ(out[k].position, blocks[k].position) << k;
                EXPECT_EQ(*out[k].state, *blocks[k].state) << k;
            }
        }
    }
}
