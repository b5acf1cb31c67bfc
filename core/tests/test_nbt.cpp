/*
 * Tests the NBT writer, reader and modified-UTF-8 helpers. serialize_nbt turns a Compound into
 * big-endian bytes. read_nbt parses bytes from a BytesSource under a list limit and an array
 * limit, an optional Selection and a read-to-end flag. Inputs come either from typed tag helpers
 * passed through encode, or byte by byte through Raw, which can also write streams the writer
 * would refuse. Reader failures are checked by exact error text, and the hostile cases also by CPU
 * time, so that a declared length cannot make the reader allocate or loop beyond the bytes
 * actually present.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "io/bytes_source.h"
#include "nbt/mutf8.h"
#include "nbt/nbt_reader.h"
#include "nbt/nbt_writer.h"
#include "nbt_build.h"

using namespace quarrix;
using namespace quarrix::testing_nbt;
using nbt::TagType;

namespace {

// Default sequence limit for read_nbt; the over-limit cases below quote it in their error text as
// "(10000000)".
constexpr std::size_t LIMIT = 10'000'000;

// Wraps the bytes in a source that dies on return, so tests that inspect bytes left after the root
// build their own BytesSource instead.
Result<nbt::NamedTag> parse(std::vector<std::uint8_t> bytes, std::size_t limit = LIMIT) {
    BytesSource src(std::move(bytes));
    return nbt::read_nbt(src, limit);
}

// A root compound around the given raw entry bytes.
std::vector<std::uint8_t> rooted(const Raw& body, bool close = true) {
    // Writes the Compound type byte and an empty name, then the body as given; with close false
    // the root's End byte is left off, so the stream runs out inside the root.
    Raw r;
    r.named(TagType::Compound, "");
    r.b.insert(r.b.end(), body.b.begin(), body.b.end());
    if (close) r.end();
    return r.b;
}

}  // namespace

// The expected bytes show the layout: a type byte, then a 16-bit big-endian name length and the
// name, then the payload; IntArray and List carry 32-bit counts, and each compound ends with its
// own 0x00.
TEST(NbtWriter, EncodesPlainBigEndianNbt) {
    nbt::Compound root = compound({
        {"s", tag_short(0x0102)},
        {"a", tag_ints({1, -2})},
        {"l", tag_list(TagType::End, {})},
        {"c", tag_compound({{"b", tag_byte(-1)}})},
    });
    // Worked values: the Short 0x0102 is written as 01 02, the Int -2 as FF FF FF FE, and the Byte
    // -1 as FF.
    std::vector<std::uint8_t> want = {
        0x0A, 0x00, 0x00,                                // root compound, empty name
        0x02, 0x00, 0x01, 's', 0x01, 0x02,               // Short
        0x0B, 0x00, 0x01, 'a', 0x00, 0x00, 0x00, 0x02,   // IntArray, 32-bit count
        0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE,
        0x09, 0x00, 0x01, 'l', 0x00, 0x00, 0x00, 0x00, 0x00,  // empty list: End, 0
        0x0A, 0x00, 0x01, 'c', 0x01, 0x00, 0x01, 'b', 0xFF, 0x00,
        0x00,                                            // end of root
    };
    auto out = nbt::serialize_nbt(root);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, want);
}

// A list declared as Int but holding no items is still written with element type End.
TEST(NbtWriter, EmptyListIsEndWhateverItsElementType) {
    auto out = nbt::serialize_nbt(compound({{"l", tag_list(TagType::Int, {})}}));
    ASSERT_TRUE(out);
    // The last six bytes are the list's element type End, its four zero count bytes and the root's
    // End byte.
    std::vector<std::uint8_t> tail(out->end() - 6, out->end());
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x00, 0, 0, 0, 0, 0x00}));
}

TEST(NbtRoundTrip, EveryTagTypeReadsBack) {
    float f = -1.5f;
    double d = 1e300;
    // Edge values of each type, a 20-byte string with an embedded NUL and multi-byte sequences (so
    // its length is given explicitly), nested lists ending in an empty End list, and an empty key.
    nbt::Compound root = compound({
        {"byte", tag_byte(-128)},
        {"short", tag_short(-32768)},
        {"int", tag_int(std::numeric_limits<std::int32_t>::min())},
        {"long", tag_long(std::numeric_limits<std::int64_t>::min() + 7)},
        {"float", nbt::Tag{f}},
        {"double", nbt::Tag{d}},
        {"bytes", tag_bytes({0, 0x80, 0xFF})},
        {"string", tag_string(std::string("nul\0 and \xF0\x9F\x98\x80 and \xC3\xA9", 20))},
        {"list", tag_list(TagType::Compound, {tag_compound({{"x", tag_int(1)}}), tag_compound({})})},
        {"nested", tag_list(TagType::List, {tag_list(TagType::Short, {tag_short(3)}),
                                            tag_list(TagType::End, {})})},
        {"ints", tag_ints({std::numeric_limits<std::int32_t>::max(), -1})},
        {"longs", nbt::Tag{std::vector<std::int64_t>{-1, 0x0102030405060708}}},
        {"", tag_string("")},
    });
    auto back = parse(encode(root));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->name, "");
    const auto& r = back->root;
    // The root's size is checked first, so the lockstep walk below cannot run past the end of r.
    ASSERT_EQ(r.size(), root.size());
    // Entries come back in the written order.
    auto it = r.begin();
    // Compound iteration follows insertion order, so walking both compounds together compares key
    // and type pairwise.
    for (const auto& [k, v] : root) {
        EXPECT_EQ(it->first, k);
        EXPECT_EQ(it->second.type(), v.type()) << k;
        ++it;
    }
    EXPECT_EQ(*r.find("byte")->get<std::int8_t>(), -128);
    EXPECT_EQ(*r.find("short")->get<std::int16_t>(), -32768);
    EXPECT_EQ(*r.find("int")->get<std::int32_t>(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(*r.find("long")->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min() + 7);
    // Exact equality is intended: the float and double must come back bit for bit.
    EXPECT_EQ(*r.find("float")->get<float>(), f);
    EXPECT_EQ(*r.find("double")->get<double>(), d);
    // Byte arrays read back as signed, so 0x80 becomes -128 and 0xFF becomes -1.
    EXPECT_EQ(*r.find("bytes")->get<std::vector<std::int8_t>>(), (std::vector<std::int8_t>{0, -128, -1}));
    EXPECT_EQ(*r.find("string")->get<std::string>(), *root.find("string")->get<std::string>());
    const auto& list = *r.find("list")->get<nbt::List>();
    EXPECT_EQ(list.element_type, TagType::Compound);
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_EQ(*list.items[0].get<nbt::Compound>()->find("x")->get<std::int32_t>(), 1);
    const auto& nested = *r.find("nested")->get<nbt::List>();
    ASSERT_EQ(nested.items.size(), 2u);
    EXPECT_EQ(nested.items[0].get<nbt::List>()->items.size(), 1u);
    // The empty inner list reads back with element type End, the same type the writer emits for
    // it.
    EXPECT_EQ(nested.items[1].get<nbt::List>()->element_type, TagType::End);
    EXPECT_EQ(*r.find("ints")->get<std::vector<std::int32_t>>(),
              (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::max(), -1}));
    EXPECT_EQ(*r.find("longs")->get<std::vector<std::int64_t>>(),
              (std::vector<std::int64_t>{-1, 0x0102030405060708}));
}

// The reader stops right after the root's End byte; the two trailing bytes stay in the source, so
// a request for 4 bytes gets only 2.
TEST(NbtReader, KeepsRootNameAndLeavesTrailingBytesUnread) {
    Raw r;
    r.named(TagType::Compound, "Schematic").end().u8(0xAB).u8(0xCD);
    BytesSource src(r.b);
    auto t = nbt::read_nbt(src, LIMIT);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->name, "Schematic");
    std::uint8_t rest[4];
    auto n = src.read(rest, 4);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 2u);
    EXPECT_EQ(rest[0], 0xAB);
}

TEST(NbtReader, LargeArraysReadWhole) {
    // Bigger than one internal read slice (64 KiB), or exactly two of them,
    // with values that show byte order.
    std::vector<std::int32_t> ints(70'000);
    // The product is truncated to 32 bits, so every byte of each value varies and a swapped byte
    // order would show; 70,000 ints make 280,000 bytes.
    for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<std::int32_t>(i * 2654435761u);
    std::vector<std::uint8_t> bytes(200'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    // 16,384 longs of 8 bytes are 131,072 bytes, exactly two 64 KiB slices.
    std::vector<std::int64_t> longs(16'384);
    for (std::size_t i = 0; i < longs.size(); ++i) longs[i] = static_cast<std::int64_t>(i * 0x9E3779B97F4A7C15ull);
    auto back = parse(encode(
        compound({{"i", tag_ints(ints)}, {"b", tag_bytes(bytes)}, {"l", nbt::Tag{std::vector<std::int64_t>(longs)}}})));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back->root.find("i")->get<std::vector<std::int32_t>>(), ints);
    const auto& b = *back->root.find("b")->get<std::vector<std::int8_t>>();
    // The reader gives int8 values and the source holds uint8, so each pair is compared after
    // converting back to unsigned.
    EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin(), bytes.end(),
                           [](std::int8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(x) == y; }));
    EXPECT_EQ(*back->root.find("l")->get<std::vector<std::int64_t>>(), longs);
}

TEST(NbtReader, RefusesBrokenAndHostileInput) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string error;
        // Second limit, for arrays; the huge cases raise it to huge so the length passes the limit
        // check and the failure can only come from missing data.
        std::size_t array_limit = LIMIT;
    };
    // Largest non-negative 32-bit length; lengths are read as signed, so 0xFFFFFFFF is -1 and
    // 0x80000000 is -2147483648 in the cases below.
    const std::uint32_t huge = 0x7FFFFFFF;
    std::vector<Case> cases = {
        {"empty input", {}, "failed to fill whole buffer"},
        {"root is an Int", Raw().named(TagType::Int, "").be32(1).b, "invalid nbt: no root compound"},
        {"root is End", {0x00}, "invalid nbt: no root compound"},
        {"cut in root name", Raw().u8(10).be16(5).u8('a').b, "failed to fill whole buffer"},
        {"missing end of root", rooted(Raw().named(TagType::Byte, "b").u8(1), false),
         "failed to fill whole buffer"},
        {"unknown tag type", rooted(Raw().u8(13).name("x")), "invalid nbt: unknown tag type 13"},
        {"unknown list element type", rooted(Raw().named(TagType::List, "l").u8(0xFF).be32(0)),
         "invalid nbt: unknown tag type 255"},
        {"negative list length", rooted(Raw().named(TagType::List, "l").u8(1).be32(0xFFFFFFFF)),
         "invalid nbt: negative length -1"},
        {"negative byte array length",
         rooted(Raw().named(TagType::ByteArray, "a").be32(0x80000000)),
         "invalid nbt: negative length -2147483648"},
        {"negative long array length", rooted(Raw().named(TagType::LongArray, "a").be32(0xFFFFFFFE)),
         "invalid nbt: negative length -2"},
        {"list over the limit", rooted(Raw().named(TagType::List, "l").u8(1).be32(10'000'001)),
         "size (10000001) greater than max sequence length (10000000)"},
        {"array over the limit", rooted(Raw().named(TagType::IntArray, "a").be32(10'000'001)),
         "size (10000001) greater than max sequence length (10000000)"},
        {"list of End with a length", rooted(Raw().named(TagType::List, "l").u8(0).be32(5)),
         "invalid nbt: list of End tags with length 5"},
        {"raw NUL in a name", rooted(Raw().u8(1).be16(2).u8('a').u8(0).u8(1)),
         "invalid nbt: string is not valid modified UTF-8"},
        {"unpaired surrogate in a string",
         rooted(Raw().named(TagType::String, "s").be16(3).u8(0xED).u8(0xA0).u8(0x80)),
         "invalid nbt: string is not valid modified UTF-8"},
        // Declared lengths far beyond the data: must fail on the data, not on memory.
        {"string longer than its data", rooted(Raw().named(TagType::String, "s").be16(0xFFFF).u8('x')),
         "failed to fill whole buffer"},
        {"huge byte array, short data", rooted(Raw().named(TagType::ByteArray, "a").be32(huge).u8(1)),
         "failed to fill whole buffer", huge},
        {"huge long array, short data", rooted(Raw().named(TagType::LongArray, "a").be32(huge).u8(1)),
         "failed to fill whole buffer", huge},
        {"huge list of compounds, short data",
         rooted(Raw().named(TagType::List, "l").u8(10).be32(9'999'999).end().end()),
         "failed to fill whole buffer"},
    };
    // What is not stored is checked all the same.
    const nbt::Selection nothing;
    for (const auto& c : cases) {
        // Each case runs twice, once storing everything and once with an empty Selection that
        // stores nothing; the second pass also sets the fourth option, which makes the reader
        // consume the source to its end.
        for (const nbt::Selection* keep : {static_cast<const nbt::Selection*>(nullptr), &nothing}) {
            BytesSource src(c.bytes);
            const double start = quarrix::testing::cpu_seconds();
            // The fields are list limit, array limit, selection and read-to-end.
            auto r = nbt::read_nbt(src, {LIMIT, c.array_limit, keep, keep != nullptr});
            const double spent = quarrix::testing::cpu_seconds() - start;
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
            // Each case costs well under a millisecond; filling what a
            // declared length asks for costs seconds.
            EXPECT_LT(spent, 0.5) << c.what;
        }
    }
}

TEST(NbtReader, SelectionKeepsOnlyWhatItNames) {
    // No named members and type Int: inside "c", Int members keep their values, and members of
    // other types remain present only as empty values.
    const nbt::Selection ints{{}, TagType::Int};
    // The root keeps "n", "c" (through ints) and "w"; "w" is named as a Compound but written as a
    // ByteArray.
    const nbt::Selection keep{{{"n", TagType::Short}, {"c", TagType::Compound, &ints}, {"w", TagType::Compound}}};
    auto bytes = encode(compound({
        {"n", tag_short(7)},
        {"c", tag_compound({{"a", tag_int(1)}, {"b", tag_string("x")}, {"d", tag_compound({{"z", tag_int(2)}})}})},
        {"w", tag_bytes(std::vector<std::uint8_t>(100, 1))},  // another type than named
        {"dropped", tag_list(TagType::Compound, {tag_compound({{"x", tag_int(3)}})})},
    }));
    BytesSource src(bytes);
    auto t = nbt::read_nbt(src, {LIMIT, LIMIT, &keep});
    ASSERT_TRUE(t) << t.error();
    const nbt::Compound& root = t->root;
    // "dropped" is not named, so it is absent; the three named keys remain.
    EXPECT_EQ(root.size(), 3u);
    EXPECT_EQ(*root.find("n")->get<std::int16_t>(), 7);
    // "w" is present with its own type, but its 100 bytes are not kept.
    EXPECT_TRUE(root.find("w")->get<std::vector<std::int8_t>>()->empty());
    EXPECT_EQ(root.find("dropped"), nullptr);
    const nbt::Compound& c = *root.find("c")->get<nbt::Compound>();
    EXPECT_EQ(*c.find("a")->get<std::int32_t>(), 1);
    // Members of other types stand as empty values of their own type.
    EXPECT_EQ(*c.find("b")->get<std::string>(), "");
    EXPECT_EQ(c.find("d")->get<nbt::Compound>()->size(), 0u);
}

TEST(NbtReader, ReadingToTheEndTakesTheRestAndItsErrors) {
    Raw r;
    r.named(TagType::Compound, "").end().u8(0xAB).u8(0xCD);
    BytesSource src(r.b);
    // With read-to-end set, the two trailing bytes are consumed, so the later read returns 0.
    ASSERT_TRUE(nbt::read_nbt(src, {LIMIT, LIMIT, nullptr, true}));
    std::uint8_t rest[4];
    EXPECT_EQ(*src.read(rest, 4), 0u);

    // An input error after the root is the reader's failure.
    class FailsAfter final : public ByteSource {
    public:
        // The first call hands out at most the four bytes of an empty root (type 10, a zero 16-bit
        // name length, End); every later call fails, and the reader must report that failure's
        // text as its own.
        IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
            if (sent_) return IoError{5, "corrupt gzip stream does not have a matching checksum"};
            const std::uint8_t root[] = {10, 0, 0, 0};
            sent_ = true;
            std::memcpy(buf, root, std::min(n, sizeof root));
            return std::min(n, sizeof root);
        }

    private:
        bool sent_ = false;
    } failing;
    auto t = nbt::read_nbt(failing, {LIMIT, LIMIT, nullptr, true});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "corrupt gzip stream does not have a matching checksum");
}

TEST(NbtReader, ListAndArrayLimitsAreSeparate) {
    auto bytes = encode(compound({{"a", tag_bytes(std::vector<std::uint8_t>(20, 1))},
                                  {"l", tag_list(TagType::Byte, {tag_byte(1), tag_byte(2)})}}));
    // The single-limit form applies the limit to arrays as well, so the 20-byte array fails at 10.
    EXPECT_EQ(parse(bytes, 10).error(), "size (20) greater than max sequence length (10)");
    BytesSource src(bytes);
    // The two-limit form takes the list limit first and the array limit second: the 2-item list
    // passes 10 and the 20-byte array passes 100.
    auto r = nbt::read_nbt(src, 10, 100);
    ASSERT_TRUE(r) << r.error();
    BytesSource src2(bytes);
    EXPECT_EQ(nbt::read_nbt(src2, 1, 100).error(), "size (2) greater than max sequence length (1)");
    // The limit itself is allowed.
    EXPECT_TRUE(parse(bytes, 20));
}

namespace {

// `levels` containers including the root: nested compounds, or lists of one
// list each below the root.
std::vector<std::uint8_t> nested(std::size_t levels, bool lists) {
    // For lists, the named list is level 2, and each later header (element type List, count 1)
    // opens one more level; the last is an empty End list. For example, levels 3 gives the root, a
    // list header 9/1, then 0/0.
    Raw r;
    r.named(TagType::Compound, "");
    if (lists) {
        r.named(TagType::List, "");
        for (std::size_t level = 2; level <= levels; ++level) {
            bool last = level == levels;
            r.u8(last ? 0 : 9).be32(last ? 0 : 1);
        }
        r.end();
        return r.b;
    }
    // For compounds, levels - 1 named compounds follow the root, then levels End bytes close them
    // all.
    for (std::size_t i = 1; i < levels; ++i) r.named(TagType::Compound, "");
    for (std::size_t i = 0; i < levels; ++i) r.end();
    return r.b;
}

}  // namespace

TEST(NbtReader, NestingIsBounded) {
    struct Case {
        std::size_t levels;
        bool lists;
        bool ok;
    };
    // 512 levels pass and 513 fail in both shapes; 100,000 levels must fail with the same depth
    // error rather than any other failure.
    for (const auto& c : std::vector<Case>{{512, false, true}, {513, false, false}, {512, true, true},
                                           {513, true, false}, {100'000, false, false},
                                           {100'000, true, false}}) {
        auto r = parse(nested(c.levels, c.lists));
        EXPECT_EQ(r.ok(), c.ok) << c.levels << (c.lists ? " lists" : " compounds") << ": "
                                << (r ? "" : r.error());
        // The message is checked only when the case was expected to fail and did, so an unexpected
        // success is reported above without a second failure here.
        if (!c.ok && !r) {
            EXPECT_EQ(r.error(), "invalid nbt: nesting deeper than 512 levels");
        }
    }
}

TEST(NbtWriter, RefusesWhatNbtCannotHold) {
    struct Case {
        const char* what;
        nbt::Compound root;
        std::string error;
    };
    std::vector<Case> cases = {
        // The limit is on encoded bytes: every NUL takes two.
        {"string over 65535 bytes once encoded", compound({{"s", tag_string(std::string(40'000, '\0'))}}),
         "string of 80000 bytes is too long for NBT (at most 65535)"},
        {"key over 65535 bytes", compound({{std::string(65'536, 'k'), tag_byte(1)}}),
         "string of 65536 bytes is too long for NBT (at most 65535)"},
        {"mixed list", compound({{"l", tag_list(TagType::Int, {tag_int(1), tag_short(2)})}}),
         "list of Int tags holds a Short tag"},
        {"End value", compound({{"e", nbt::Tag{nbt::End{}}}}), "End tag under key \"e\""},
    };
    for (const auto& c : cases) {
        auto r = nbt::serialize_nbt(c.root);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // Exactly 65,535 encoded bytes are allowed.
    EXPECT_TRUE(nbt::serialize_nbt(compound({{"s", tag_string(std::string(65'535, 'a'))}})));
}

TEST(Mutf8, DecodesAndEncodes) {
    struct Case {
        std::string mutf8;
        std::optional<std::string> utf8;
    };
    // Each valid modified-UTF-8 input maps to its UTF-8 form, and each invalid one to nullopt.
    const std::vector<Case> decode = {
        {"plain", "plain"},
        {"\xC0\x80", std::string(1, '\0')},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},  // surrogate pair
        {std::string("a\0", 2), std::nullopt},               // raw NUL
        {"\xED\xA0\xBD", std::nullopt},                       // lone high surrogate
        {"\xED\xB8\x80", std::nullopt},                       // lone low surrogate
        {"\xC1\x81", std::nullopt},                           // overlong
        {"\xF0\x9F\x98\x80", std::nullopt},                   // four-byte form is not modified UTF-8
        {"\xE2\x82", std::nullopt},                           // cut short
    };
    for (const auto& c : decode) EXPECT_EQ(nbt::decode_mutf8(c.mutf8), c.utf8) << c.mutf8;

    // Encoding writes NUL as C0 80, and a four-byte UTF-8 sequence as two three-byte surrogate
    // sequences.
    EXPECT_EQ(nbt::encode_mutf8(std::string("a\0b", 3)), "a\xC0\x80" "b");
    EXPECT_EQ(nbt::encode_mutf8("\xF0\x9F\x98\x80"), "\xED\xA0\xBD\xED\xB8\x80");
    // Broken four-byte sequences are passed through, not turned into surrogates.
    EXPECT_EQ(nbt::encode_mutf8("\xF0\x80\x80\x80"), "\xF0\x80\x80\x80");
    EXPECT_EQ(nbt::encode_mutf8("\xF0\x9F\x98" "a"), "\xF0\x9F\x98" "a");
    EXPECT_EQ(nbt::encode_mutf8("\xF4\x90\x80\x80"), "\xF4\x90\x80\x80");
}
