/*
 * Tests BlockState::from_string, which parses "name" or "name[key=value,...]" after trimming
 * blanks from the ends. Without brackets, the trimmed text becomes the name with no further
 * checks. With brackets, it checks, in this order: the namespace prefix, a single ':' over the
 * whole input, the path characters, then each pair, key before value. Accepted rows give the
 * expected name and pair list, and refused rows give the message after the common prefix.
 * TextFormRoundTrip ties parsing to to_string.
 */
#include <gtest/gtest.h>

#include "common/block_state.h"

using namespace quarrix;

namespace {

// The common start of every parse error.
constexpr const char* P = "Malformed BlockState string: ";

// An expected parse: the input, the resulting name, and the pairs in input order, with duplicates
// kept.
struct Parsed {
    std::string input;
    std::string name;
    Properties pairs;
};

// An input that must fail, and its message without P.
struct Refused {
    std::string input;
    std::string message;  // after the common prefix
};

}  // namespace

// Unlike update, a pair here keeps only the text up to a second '=', so "a=b=c" gives a=b. Blanks
// next to '[', ',' and '=' are trimmed, while a blank inside the name, as in the
// namespace-then-space row, is kept.
TEST(BlockStateParse, Accepted) {
    const Parsed cases[] = {
        {"minecraft:stone", "minecraft:stone", {}},
        {"  minecraft:stone\t\n", "minecraft:stone", {}},
        // Without brackets nothing is checked.
        {"Stone Block", "Stone Block", {}},
        {"a:b:c", "a:b:c", {}},
        {"minecraft:oak_log[axis=y]", "minecraft:oak_log", {{"axis", "y"}}},
        {"minecraft:oak_log[]", "minecraft:oak_log", {}},
        {"minecraft:stone[ a = b , c=d ]", "minecraft:stone", {{"a", "b"}, {"c", "d"}}},
        {"minecraft:stone[a=b=c]", "minecraft:stone", {{"a", "b"}}},
        // The closing character is dropped unchecked.
        {"minecraft:stone[a=b)", "minecraft:stone", {{"a", "b"}}},
        {"minecraft:stone [a=b]", "minecraft:stone", {{"a", "b"}}},
        {"minecraft: stone[a=b]", "minecraft: stone", {{"a", "b"}}},
        {"minecraft:[a=b]", "minecraft:", {{"a", "b"}}},
        {"minecraft:stone[facing=north,facing=south]", "minecraft:stone",
         {{"facing", "north"}, {"facing", "south"}}},
        {"minecraft:stairs/x_9[K+-_1=V-2+]", "minecraft:stairs/x_9", {{"K+-_1", "V-2+"}}},
        // Unicode blanks are trimmed: U+00A0, U+3000, U+2028 around texts.
        {"\xc2\xa0minecraft:stone\xe3\x80\x80", "minecraft:stone", {}},
        {"minecraft:stone[\xe2\x80\xa8" "a=b\xc2\x85]", "minecraft:stone", {{"a", "b"}}},
        // Characters inside are never trimmed away.
        {"\xc2\xa0x\xc2\xa0y\xc2\xa0", "x\xc2\xa0y", {}},
    };
    for (const auto& c : cases) {
        // from_string is static and returns a Result, so the error text can be streamed when a row
        // is wrongly refused.
        auto r = BlockState::from_string(c.input);
        ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
        EXPECT_EQ(r->name(), c.name) << c.input;
        EXPECT_EQ(r->property_list(), c.pairs) << c.input;
    }
}

// The last character after '[' is dropped without checking it. This is why "stone[a=b" loses its b
// and fails as an empty value. The prefix and ':' checks run on the untrimmed text before '[', so
// a leading blank fails the prefix check. The ':' count covers the pairs as well, as "a=b:c"
// shows.
TEST(BlockStateParse, Refused) {
    const Refused cases[] = {
        {"", "empty input"},
        {" \t\r\n\v\f", "empty input"},
        {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f\xc2\x85", "empty input"},
        {"stone]", "missing '['"},
        {"minecraft:stone[a=b", "empty property key or value"},  // the b is dropped
        {"minecraft:stone[a=b,]", "empty property key or value"},
        {"minecraft:stone[a]", "empty property key or value"},
        {"minecraft:stone[x", "empty property key or value"},
        {"minecraft:stone[=b]", "empty property key or value"},
        {"minecraft:stone[a=]", "empty property key or value"},
        {"minecraft:stone[,a=b]", "empty property key or value"},
        {"minecraft:Stone[a=b]", "illegal character in path 'Stone'"},
        {"minecraft:a.b[c=d]", "illegal character in path 'a.b'"},
        {"minecraft: st one [a=b]", "illegal character in path 'st one'"},
        {"minecraft:st\xc3\xa9[a=b]", "illegal character in path 'st\xc3\xa9'"},
        {" minecraft:stone[a=b]", "' minecraft:stone' must start with 'minecraft:'"},
        {"mc:stone[a=b]", "'mc:stone' must start with 'minecraft:'"},
        {"minecraf:[a=b]", "'minecraf:' must start with 'minecraft:'"},
        {"[a:b]", "'' must start with 'minecraft:'"},
        {"minecraft:a:b[c=d]",
         "'minecraft:a:b[c=d]' must contain exactly one ':' separating namespace and type"},
        {"minecraft:stone[a=b:c]",
         "'minecraft:stone[a=b:c]' must contain exactly one ':' separating namespace and type"},
        {" stone[a=b] ", "' stone[a=b] ' must contain exactly one ':' separating namespace and type"},
        {"minecraft:stone[a.b=c]", "illegal character in property key 'a.b'"},
        {"minecraft:stone[a=c d]", "illegal character in property value 'c d'"},
        {"minecraft:stone[a=\xc3\xa9x]", "illegal character in property value '\xc3\xa9x'"},
        // The first failing pair decides, key before value.
        {"minecraft:stone[a=b c,=x]", "illegal character in property value 'b c'"},
        {"minecraft:stone[a=b,c.d=e f]", "illegal character in property key 'c.d'"},
        // Checks run in order: the path before the pairs.
        {"minecraft:A[=]", "illegal character in path 'A'"},
    };
    for (const auto& c : cases) {
        auto r = BlockState::from_string(c.input);
        // The message must match exactly, so the order of the checks matters as much as which
        // check fails.
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error(), P + c.message) << c.input;
    }
}

// Two separate errors cover a '[' at the very end and a final character that needs more than one
// byte to drop.
TEST(BlockStateParse, OpenEnds) {
    // Nothing after the '[', and a closing character longer than one byte.
    const Refused cases[] = {
        {"minecraft:stone[", "missing ']'"},
        {"minecraft:stone[a=b\xc3\xa9", "last character of the properties is not a single byte"},
        {"minecraft:stone[\xc3\xa9", "last character of the properties is not a single byte"},
    };
    for (const auto& c : cases) {
        auto r = BlockState::from_string(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error(), P + c.message) << c.input;
    }
}

// to_string writes pairs sorted by key, and equality compares pair order. So both states parse
// back to the sorted one, and the unsorted original no longer compares equal.
TEST(BlockStateParse, TextFormRoundTrip) {
    // Pairs come back in the sorted order of the text form.
    const BlockState sorted("minecraft:stone", {{"facing", "north"}, {"waterlogged", "false"}});
    const BlockState unsorted("minecraft:stone", {{"waterlogged", "false"}, {"facing", "north"}});
    auto a = BlockState::from_string(sorted.to_string());
    auto b = BlockState::from_string(unsorted.to_string());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, sorted);
    EXPECT_EQ(*b, sorted);
    EXPECT_NE(*b, unsorted);

    // A namespace other than minecraft: does not read back once it has pairs.
    EXPECT_FALSE(BlockState::from_string(BlockState("mod:thing", {{"a", "b"}}).to_string()).ok());
}
