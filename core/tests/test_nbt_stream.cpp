/*
 * Tests StreamParser, a pull parser that owns a ByteSource and returns one StreamEvent per next()
 * call: compound and list starts and ends, values, end of input and errors. trace turns a run of
 * events into one line of text, so each test compares a whole stream with a single string. The
 * cases check where end of input may appear, that malformed input, source failures and nesting
 * past 512 levels give error events with exact text, that errors repeat on later calls, and that
 * the events stay the same however the source splits its bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "io/bytes_source.h"
#include "nbt/nbt_stream.h"
#include "nbt_bytes.h"

using namespace quarrix;
using namespace quarrix::nbt;
using quarrix::testing::NbtBytes;

namespace {

StreamParser parser_over(std::vector<std::uint8_t> bytes) {
    // The parser takes ownership of the source through the unique_ptr.
    return StreamParser(std::make_unique<BytesSource>(std::move(bytes)));
}

// int8 values print as numbers rather than characters, and array elements are widened to int64 so
// byte arrays print as numbers too; for example a byte array 01 80 shows as <1,-128>.
std::string show_value(const StreamEvent& ev) {
    std::ostringstream o;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                o << "?";
            } else if constexpr (std::is_same_v<T, std::string>) {
                o << '"' << v << '"';
            } else if constexpr (std::is_same_v<T, std::int8_t>) {
                o << int(v);
            } else if constexpr (std::is_arithmetic_v<T>) {
                o << v;
            } else {
                o << "<";
                for (std::size_t i = 0; i < v.size(); ++i) o << (i ? "," : "") << int64_t(v[i]);
                o << ">";
            }
        },
        ev.value);
    return o.str();
}

// One line of text per event, until the first error (included).
std::string trace(StreamParser& p, int limit = 1000) {
    std::string out;
    for (int i = 0; i < limit; ++i) {
        StreamEvent ev = p.next();
        // Only members of a compound carry a name; list elements and closing events have none.
        std::string name = ev.name ? "'" + *ev.name + "'" : "";
        std::string line;
        switch (ev.kind) {
            case EventKind::CompoundStart: line = "{" + name; break;
            case EventKind::CompoundEnd: line = "}"; break;
            case EventKind::ListStart:
                // A list start shows its element type number and count, so "['pos' 3x3" is a list
                // named pos of three Ints.
                line = "[" + name + " " + std::to_string(int(ev.type)) + "x" + std::to_string(ev.count);
                break;
            case EventKind::ListEnd: line = "]"; break;
            case EventKind::Value:
                line = std::to_string(int(ev.type)) + name + "=" + show_value(ev);
                break;
            case EventKind::EndOfInput: line = "EOF"; break;
            case EventKind::Error: line = "ERR " + ev.message; break;
        }
        out += (out.empty() ? "" : " ") + line;
        // is_error() is also true for EndOfInput, as last_event below relies on, so every trace
        // stops at its first EOF or ERR.
        if (ev.is_error()) break;
    }
    return out;
}

std::string trace_of(const std::vector<std::uint8_t>& bytes) {
    auto p = parser_over(bytes);
    return trace(p);
}

}  // namespace

TEST(NbtStream, EventsOfEveryTagType) {
    NbtBytes b;
    // The root is a named compound, and each head is followed by a payload of its type; the float
    // and double bit patterns show as 1.5 and -2.5 in the expected trace.
    b.compound("root")
        .head(TagType::Byte, "b").u8(0xFF)
        .head(TagType::Short, "s").i16(-2)
        .int_tag("i", 70000)
        .head(TagType::Long, "l").i64(-5000000000)
        .head(TagType::Float, "f").be(0x3FC00000, 4)
        .head(TagType::Double, "d").be(0xC004000000000000ull, 8)
        .head(TagType::ByteArray, "ba").i32(2).u8(1).u8(0x80)
        .string_tag("", "x\xC0\x80y")  // empty name; modified-UTF-8 NUL
        .head(TagType::IntArray, "ia").i32(2).i32(-1).i32(7)
        .head(TagType::LongArray, "la").i32(1).i64(1ll << 40)
        .int_list("pos", {1, 2, 3})
        .list("cs", TagType::Compound, 2).int_tag("state", 4).end().end()
        .list("empty", TagType::End, 0)
        .list("ll", TagType::List, 1).u8(8).i32(1).str("\xED\xA0\xBD\xED\xB8\x80")  // surrogate pair
        .compound("inner").end()
        .end();
    // The string value after decoding holds a raw NUL, so it is built with an explicit length of
    // 3.
    std::string nul("x\0y", 3);
    EXPECT_EQ(trace_of(b.bytes),
              "{'root' 1'b'=-1 2's'=-2 3'i'=70000 4'l'=-5000000000 5'f'=1.5 6'd'=-2.5 7'ba'=<1,-128> "
              "8''=\"" + nul + "\" 11'ia'=<-1,7> 12'la'=<1099511627776> "
              "['pos' 3x3 3=1 3=2 3=3 ] ['cs' 10x2 { 3'state'=4 } { } ] ['empty' 0x0 ] "
              "['ll' 9x1 [ 8x1 8=\"\xF0\x9F\x98\x80\" ] ] {'inner' } } EOF");
}

TEST(NbtStream, EndOfInputOnlyWhereATypeByteWouldStand) {
    NbtBytes root;
    // 25 bytes: root header 3, member a 8, compound c header 4, member b 8, then two End bytes;
    // cut(k) drops the last k bytes.
    root.compound("").int_tag("a", 1).compound("c").int_tag("b", 2).end().end();
    NbtBytes nested_list;
    // A list of two compounds in which only the first is present and closed; the input ends where
    // the second compound's first type byte would stand.
    nested_list.compound("").list("l", TagType::Compound, 2).int_tag("x", 1).end();

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string expected_tail;
    };
    // Worked cuts: cut(14) leaves 11 bytes, right after member a; cut(10) leaves 15, just inside
    // compound c; cut(19) leaves 6, where the name of a is still missing; cut(16) leaves 9, inside
    // the Int.
    const std::vector<Case> cases = {
        {"empty input", {}, "EOF"},
        {"after the root", root.bytes, "} } EOF"},
        {"between members of the root", root.cut(14), "{'' 3'a'=1 EOF"},
        {"before the first member of a nested compound", root.cut(10), "{'c' EOF"},
        {"between members of a nested compound", root.cut(2), "3'b'=2 EOF"},
        {"at the first member of a list's next compound", nested_list.bytes, "} { EOF"},
        {"inside a tag name", root.cut(19), "ERR failed to fill whole buffer"},
        {"inside the name length", NbtBytes().u8(10).u8(0).bytes, "ERR failed to fill whole buffer"},
        {"inside an Int value", root.cut(16), "ERR failed to fill whole buffer"},
        {"inside a list header", NbtBytes().compound("").head(TagType::List, "l").u8(3).i16(0).bytes,
         "ERR failed to fill whole buffer"},
        {"where a list element would stand",
         NbtBytes().compound("").list("l", TagType::Int, 3).i32(5).bytes, "3=5 ERR failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        std::string t = trace_of(c.bytes);
        ASSERT_GE(t.size(), c.expected_tail.size()) << c.what << ": " << t;
        EXPECT_EQ(t.substr(t.size() - c.expected_tail.size()), c.expected_tail) << c.what << ": " << t;
    }
}

TEST(NbtStream, MalformedInputGivesErrorEvents) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string expected_tail;
    };
    // The "undecodable name" expectations show that the error text carries the string with each
    // undecodable part replaced by the bytes EF BF BD.
    const std::vector<Case> cases = {
        {"tag type 13", NbtBytes().compound("").u8(13).str("x").bytes, "ERR invalid tag: 13"},
        {"tag type 255 at the top", NbtBytes().u8(255).bytes, "ERR invalid tag: 255"},
        {"list element type 200", NbtBytes().compound("").head(TagType::List, "l").u8(200).i32(1).bytes,
         "ERR invalid tag: 200"},
        {"End outside every compound", NbtBytes().compound("").end().end().bytes,
         "ERR expected to be in compound"},
        {"negative list length", NbtBytes().compound("").list("l", TagType::Int, -1).bytes,
         "ERR invalid list length: -1"},
        {"non-empty list of End", NbtBytes().compound("").list("l", TagType::End, 2).bytes,
         "ERR invalid list length: 2 elements of type End"},
        {"negative array length", NbtBytes().compound("").head(TagType::IntArray, "a").i32(-7).bytes,
         "ERR invalid array length: -7"},
        {"undecodable name", NbtBytes().compound("a\xFF" "b").bytes,
         "ERR invalid string, non-unicode: a\xEF\xBF\xBD" "b"},
        {"lone surrogate in a value", NbtBytes().compound("").string_tag("s", "\xED\xA0\x80!").bytes,
         "ERR invalid string, non-unicode: \xEF\xBF\xBD!"},
    };
    for (const auto& c : cases) {
        std::string t = trace_of(c.bytes);
        ASSERT_GE(t.size(), c.expected_tail.size()) << c.what << ": " << t;
        EXPECT_EQ(t.substr(t.size() - c.expected_tail.size()), c.expected_tail) << c.what << ": " << t;
    }
}

TEST(NbtStream, ErrorsAreSticky) {
    // Type 42 is unknown; after it every call repeats the same error event.
    auto p = parser_over(NbtBytes().compound("").u8(42).bytes);
    EXPECT_EQ(p.next().kind, EventKind::CompoundStart);
    for (int i = 0; i < 3; ++i) {
        auto ev = p.next();
        EXPECT_EQ(ev.kind, EventKind::Error);
        EXPECT_EQ(ev.message, "invalid tag: 42");
    }
    auto q = parser_over({});
    EXPECT_EQ(q.next().kind, EventKind::EndOfInput);
    // After end of input, later events still carry the text "EOF".
    EXPECT_EQ(q.next().message, "EOF");
}

TEST(NbtStream, ByteSourceFailureCarriesItsOwnText) {
    struct Failing : ByteSource {
        int calls = 0;
        IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
            // The first call hands out one compound type byte; every later read fails, and the
            // parser's error must carry the source's text unchanged.
            if (calls++ == 0 && n >= 1) {
                buf[0] = 10;  // a compound type byte, then the source breaks
                return std::size_t{1};
            }
            return IoError{5, "Input/output error (os error 5)"};
        }
    };
    StreamParser p(std::make_unique<Failing>());
    auto ev = p.next();
    EXPECT_EQ(ev.kind, EventKind::Error);
    EXPECT_EQ(ev.message, "Input/output error (os error 5)");
}

TEST(NbtStream, HugeDeclaredLengthsCostOnlyWhatTheInputHolds) {
    const double start = quarrix::testing::cpu_seconds();
    for (auto type : {TagType::ByteArray, TagType::IntArray, TagType::LongArray}) {
        // Each array declares 2^31 - 1 elements but supplies three bytes; the parser must fail on
        // the missing data quickly.
        auto b = NbtBytes().compound("").head(type, "a").i32(0x7FFFFFFF).u8(1).u8(2).u8(3);
        EXPECT_EQ(trace_of(b.bytes), "{'' ERR failed to fill whole buffer") << int(type);
    }
    auto s = NbtBytes().compound("").head(TagType::String, "s").be(0xFFFF, 2).u8('a');
    EXPECT_EQ(trace_of(s.bytes), "{'' ERR failed to fill whole buffer");
    // A list of 2^31 - 1 compounds with one present.
    auto l = NbtBytes().compound("").list("l", TagType::Compound, 0x7FFFFFFF).end();
    // The first compound opens and closes at once, the second opens, and the input ends at its
    // type byte, so EndOfInput follows without any error.
    EXPECT_EQ(trace_of(l.bytes), "{'' ['l' 10x2147483647 { } { EOF");
    // Well under a millisecond; a step per declared element or byte costs seconds.
    EXPECT_LT(quarrix::testing::cpu_seconds() - start, 0.5);
}

TEST(NbtStream, NestingIsLimitedTo512Levels) {
    // The root, then `pairs` levels of (list of one compound), then `tail`
    // inside the innermost compound.
    auto nested = [](std::size_t pairs, const NbtBytes& tail) {
        NbtBytes b;
        b.compound("");
        for (std::size_t i = 0; i < pairs; ++i) b.list("l", TagType::Compound, 1);
        b.bytes.insert(b.bytes.end(), tail.bytes.begin(), tail.bytes.end());
        for (std::size_t i = 0; i <= pairs; ++i) b.end();
        return b.bytes;
    };
    // Reads until is_error(), which EndOfInput also satisfies, and returns that final event.
    auto last_event = [](std::vector<std::uint8_t> bytes) {
        auto p = parser_over(std::move(bytes));
        StreamEvent ev;
        do ev = p.next();
        while (!ev.is_error());
        return ev;
    };
    // 1 + 2 * 255 + 1 = 512 levels.
    EXPECT_EQ(last_event(nested(255, NbtBytes().list("e", TagType::Int, 0))).kind, EventKind::EndOfInput);
    // 513 levels, through a list and through a compound.
    for (const auto& tail : {NbtBytes().list("e", TagType::Compound, 1).end(),
                             NbtBytes().compound("c").compound("d").end().end(),
                             NbtBytes().compound("c").list("e", TagType::Int, 0).end()}) {
        auto ev = last_event(nested(255, tail));
        EXPECT_EQ(ev.kind, EventKind::Error);
        EXPECT_EQ(ev.message, "nesting deeper than 512 levels");
    }
}

namespace {

// Hands out its bytes at most `chunk` at a time; fails with an I/O error once
// `fail_at` bytes have gone out, when set.
struct ChunkedSource final : ByteSource {
    std::vector<std::uint8_t> bytes;
    std::size_t chunk;
    std::optional<std::size_t> fail_at;
    std::size_t pos = 0;

    ChunkedSource(std::vector<std::uint8_t> b, std::size_t c, std::optional<std::size_t> f = std::nullopt)
        : bytes(std::move(b)), chunk(c), fail_at(f) {}
    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
        const std::size_t limit = fail_at ? *fail_at : bytes.size();
        // Once fail_at bytes have gone out, every call fails; without fail_at, a read at the end
        // returns 0.
        if (fail_at && pos >= limit) return IoError{5, "Input/output error (os error 5)"};
        // Each call gives at most chunk bytes, so a chunk of 1 forces the parser to assemble every
        // value across many reads.
        const std::size_t k = std::min({n, chunk, limit - pos});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), k, buf);
        pos += k;
        return k;
    }
};

std::string trace_chunked(const std::vector<std::uint8_t>& bytes, std::size_t chunk,
                          std::optional<std::size_t> fail_at = std::nullopt) {
    StreamParser p(std::make_unique<ChunkedSource>(bytes, chunk, fail_at));
    // The event limit is raised above trace's default, far above the events this input produces.
    return trace(p, 100000);
}

}  // namespace

TEST(NbtStream, EventsDoNotDependOnHowTheSourceSplitsItsBytes) {
    // Names, texts and arrays longer than any read buffer, next to small tags.
    const std::string long_name(65535, 'n');
    std::string long_text = "a";
    for (int i = 0; i < 32767; ++i) long_text += "\xC3\xA9";  // 65535 bytes
    NbtBytes b;
    b.compound("").int_tag(long_name, 7).string_tag("s", long_text).head(TagType::IntArray, "ia").i32(40000);
    std::string ints;
    for (std::int32_t i = 0; i < 40000; ++i) {
        b.i32(i * 3 - 1);
        ints += (i ? "," : "") + std::to_string(i * 3 - 1);
    }
    b.head(TagType::ByteArray, "ba").i32(70001);
    std::string bytes_text;
    for (int i = 0; i < 70001; ++i) {
        b.u8(static_cast<std::uint8_t>(i));
        // The parser reports byte arrays as signed, so the expected text casts each byte to int8.
        bytes_text += (i ? "," : "") + std::to_string(static_cast<std::int8_t>(i));
    }
    b.list("l", TagType::Long, 2).i64(-1).i64(1ll << 50).compound("\xC3\xA9").end().end();
    const std::string expected = "{'' 3'" + long_name + "'=7 8's'=\"" + long_text + "\" 11'ia'=<" + ints +
                                 "> 7'ba'=<" + bytes_text + "> ['l' 4x2 4=-1 4=1125899906842624 ] {'\xC3\xA9' } } EOF";
    // Chunks of 1, 3, 4096 and 65,537 bytes, and the whole input at once, must all give the
    // identical trace.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{65537},
                              b.bytes.size()}) {
        EXPECT_EQ(trace_chunked(b.bytes, chunk), expected) << "chunk " << chunk;
    }
}

TEST(NbtStream, SourceFailureStandsWhereItsBytesRanOut) {
    NbtBytes b;
    b.compound("").int_tag("a", 1).list("l", TagType::Int, 2).i32(5).i32(6).string_tag("s", "text").end();
    // The events of the bytes delivered before the failure come out whole;
    // then the source's own text, wherever the parser next needs a byte.
    for (std::size_t cut = 0; cut < b.bytes.size(); ++cut) {
        // Reference trace of exactly the first cut bytes; cut(k) drops the last k bytes, so the
        // length passed is size - cut.
        std::string before = trace_of(b.cut(b.bytes.size() - cut));
        // Strips the trailing "EOF" or everything from "ERR " onward, keeping the space before it;
        // for cut 0 the trace "EOF" becomes empty.
        before.erase(before.size() >= 3 && before.ends_with("EOF") ? before.size() - 3 : before.rfind("ERR "));
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
            EXPECT_EQ(trace_chunked(b.bytes, chunk, cut), before + "ERR Input/output error (os error 5)")
                << "after " << cut << " bytes, chunk " << chunk;
        }
    }
}
