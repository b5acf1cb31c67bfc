/*
 * Tests two BlockState operations. difference renders how a target state differs from a base as a
 * compact text, and update applies such a text to a base, returning a Result that holds either the
 * new state or an error. The text is an optional new name, then '+' sections of comma-separated
 * key=value pairs and '-' sections of keys to remove, and sections may alternate. Tables of cases
 * fix the output order, the handling of duplicates and blanks, the size limits, and the order in
 * which refusals are checked. RoundTripsDifference ties the two operations together by checking
 * that update(difference(t)) reproduces t.
 */
#include <gtest/gtest.h>

#include "common/block_state.h"

using namespace quarrix;

namespace {

// Every refusal from update starts with this prefix, so Refuses compares error() with P followed
// by the case's message.
constexpr const char* P = "Malformed difference string: ";

// Joins n numbered copies of piece with sep, e.g. repeat("k", 3, ",") gives "k0,k1,k2". Callers
// pass "=v," as sep and append "=v" to get k0=v,k1=v,k2=v, and the numbering keeps every key
// distinct.
std::string repeat(const std::string& piece, std::size_t n, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // The separator goes only between pieces, so n of 0 gives an empty string and n of 1 gives
        // just "k0".
        if (i != 0) out += sep;
        out += piece + std::to_string(i);
    }
    return out;
}

}  // namespace

// The expected texts show the format. The name appears only when it changes. A '+' section lists
// changed or new pairs in target order, and a '-' section lists base keys the target lacks. For
// example, base a=1,b=2 and target b=3,c=4 give "+b=3,c=4-a", and equal states give "".
TEST(BlockStateDifference, Texts) {
    struct Case {
        BlockState base;
        BlockState target;
        const char* diff;
    };
    const Case cases[] = {
        {BlockState("minecraft:oak_log", {{"axis", "y"}}),
         BlockState("minecraft:oak_log", {{"axis", "y"}}), ""},
        {BlockState("minecraft:oak_log", {{"axis", "y"}}),
         BlockState("minecraft:oak_log", {{"axis", "x"}}), "+axis=x"},
        {BlockState("minecraft:stone", {}), BlockState("minecraft:granite", {}),
         "minecraft:granite"},
        {BlockState("s", {{"a", "1"}, {"b", "2"}}), BlockState("s", {{"b", "3"}, {"c", "4"}}),
         "+b=3,c=4-a"},
        {BlockState("s", {{"a", "1"}, {"b", "2"}, {"c", "3"}}), BlockState("t", {{"b", "2"}}),
         "t-a,c"},
        {BlockState("s", {}), BlockState("t", {{"k", "v"}}), "t+k=v"},
        // Only the first base pair of a key is compared.
        {BlockState("s", {{"a", "1"}, {"a", "2"}}), BlockState("s", {{"a", "2"}}), "+a=2"},
        {BlockState("s", {{"a", "1"}}), BlockState("s", {{"a", "1"}, {"a", "1"}}), ""},
        // Same pairs in another order: nothing to say, though the states differ.
        {BlockState("s", {{"a", "1"}, {"b", "2"}}), BlockState("s", {{"b", "2"}, {"a", "1"}}), ""},
        // Nothing escaped.
        {BlockState("s", {}), BlockState("s", {{"level", "-1"}}), "+level=-1"},
    };
    for (const auto& c : cases) {
        // The failure message carries both text forms, so a failing row of the table can be
        // identified.
        EXPECT_EQ(c.base.difference(c.target), c.diff)
            << c.base.to_string() << " -> " << c.target.to_string();
    }
}

// Removed and changed keys leave the base, and '+' pairs are appended at the end. That is why
// "+a=9" puts a after b, and why "+a=1-a" keeps a=1: the removal does not take away the addition.
// Blanks are dropped everywhere. A value keeps any later '=', and a piece without '=' adds
// nothing.
TEST(BlockStateUpdate, Applies) {
    // ab is the shared base for most rows. Each row copies it, so update is never applied twice to
    // the same value.
    const BlockState ab("s", {{"a", "1"}, {"b", "2"}});
    struct Case {
        const char* label;
        BlockState base;
        std::string diff;
        BlockState expected;
    };
    const Case cases[] = {
        {"empty", ab, "", ab},
        {"blanks only", ab, " \t\xe3\x80\x80\n", ab},
        {"new name", BlockState("minecraft:stone", {}), "minecraft:granite",
         BlockState("minecraft:granite", {})},
        {"change and add, remove", ab, "+b=3,c=4-a", BlockState("s", {{"b", "3"}, {"c", "4"}})},
        {"changed pair moves to the end", ab, "+a=9", BlockState("s", {{"b", "2"}, {"a", "9"}})},
        {"addition survives its removal", ab, "+a=1-a", BlockState("s", {{"b", "2"}, {"a", "1"}})},
        {"removal of an unknown key", ab, "-zzz", ab},
        {"lone minus removes the empty key", BlockState("s", {{"", "e"}, {"a", "1"}}), "-",
         BlockState("s", {{"a", "1"}})},
        {"lone minus on a base without empty key", ab, "-", ab},
        {"trailing comma removes the empty key", BlockState("s", {{"", "e"}, {"a", "1"}}), "-a,",
         BlockState("s", {})},
        {"blanks anywhere", BlockState("s", {}), " + a = b ", BlockState("s", {{"a", "b"}})},
        {"unicode blanks inside", BlockState("s", {}), "+a\xc2\xa0=\xe2\x80\x80" "b",
         BlockState("s", {{"a", "b"}})},
        {"value keeps further =", BlockState("s", {}), "+k=v=w", BlockState("s", {{"k", "v=w"}})},
        {"piece without = adds nothing", ab, "+k", ab},
        {"empty value", BlockState("s", {}), "+k=", BlockState("s", {{"k", ""}})},
        {"empty key", BlockState("s", {}), "+=v", BlockState("s", {{"", "v"}})},
        {"duplicate additions stay", BlockState("s", {}), "+a=1,a=2",
         BlockState("s", {{"a", "1"}, {"a", "2"}})},
        {"duplicate base keys all go", BlockState("s", {{"a", "1"}, {"b", "2"}, {"a", "3"}}), "-a",
         BlockState("s", {{"b", "2"}})},
        {"several sections", ab, "x-a+c=1-b+d=2", BlockState("x", {{"c", "1"}, {"d", "2"}})},
        {"value with minus splits", BlockState("s", {{"1", "z"}}), "+level=-1",
         BlockState("s", {{"level", ""}})},
        {"name part of 64 bytes", BlockState("s", {}), std::string(64, 'n'),
         BlockState(std::string(64, 'n'), {})},
        {"colon in name", BlockState("s", {}), "minecraft:granite+a=b",
         BlockState("minecraft:granite", {{"a", "b"}})},
    };
    // update is const on the base and returns a new state, so each row starts from its own
    // unchanged base.
    for (const auto& c : cases) {
        auto r = c.base.update(c.diff);
        // ASSERT stops the loop at the first refused row, with error() naming the reason.
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.label << ": got " << r->debug_string();
    }
}

// The rows fix the order of checks. First, the raw length above 4096 bytes is counted before
// blanks are removed, which is why 4093 trailing spaces still fail. Next come illegal characters,
// with the message quoting the text after blanks are removed. Then comes a name above 64 bytes,
// including one kept from the base. Last come more than 256 removals or additions, summed over all
// sections.
TEST(BlockStateUpdate, Refuses) {
    const BlockState base("s", {});
    // A base whose 65-byte name is kept when the text names no new type. update still rejects it.
    const BlockState long_name(std::string(65, 'n'), {});
    struct Case {
        const char* label;
        // A reference is enough, since base and long_name live as long as the cases array.
        const BlockState& base;
        std::string diff;
        std::string message;
    };
    const Case cases[] = {
        {"4097 bytes", base, "+a=" + std::string(4094, 'b'),
         "length 4097 exceeds maximum of 4096"},
        {"excess made of blanks", base, "+a=b" + std::string(4093, ' '),
         "length 4097 exceeds maximum of 4096"},
        {"dot", base, "+a=b.c", "illegal character in '+a=b.c'"},
        {"slash in name", base, "minecraft:a/b", "illegal character in 'minecraft:a/b'"},
        {"non-ascii, compacted text quoted", base, " +a = \xc3\xa9 ",
         "illegal character in '+a=\xc3\xa9'"},
        {"65-byte name", base, std::string(65, 'n'), "new type name too long"},
        {"kept name too long", long_name, "+a=b", "new type name too long"},
        {"257 removals", base, "-" + repeat("k", 257, ","), "too many properties to remove"},
        {"removals counted over sections", base,
         "-" + repeat("k", 200, ",") + "+a=b-" + repeat("j", 57, ","),
         "too many properties to remove"},
        {"257 additions", base, "+" + repeat("k", 257, "=v,") + "=v", "too many properties to add"},
        {"additions counted over sections", base,
         "+" + repeat("k", 200, "=v,") + "=v-x+" + repeat("j", 57, "=v,") + "=v",
         "too many properties to add"},
        // Length is checked before characters, characters before the name.
        {"length before characters", base, std::string(4097, '.'),
         "length 4097 exceeds maximum of 4096"},
        {"characters before name", base, std::string(65, 'n') + ".",
         "illegal character in '" + std::string(65, 'n') + ".'"},
    };
    for (const auto& c : cases) {
        auto r = c.base.update(c.diff);
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error(), P + c.message) << c.label;
    }
}

// Each limit is one below its refusing counterpart in Refuses, which shows the comparisons are
// "greater than", not "at least".
TEST(BlockStateUpdate, LimitsAreInclusive) {
    const BlockState base("s", {});
    // Exactly 4096 bytes, 256 removals and 256 additions pass.
    const std::string at_length = "+a=" + std::string(4093, 'b');
    ASSERT_EQ(at_length.size(), 4096u);
    EXPECT_TRUE(base.update(at_length).ok());
    EXPECT_TRUE(base.update("-" + repeat("k", 256, ",")).ok());
    // The trailing "+nokey" has no '=', so it is not counted toward the addition limit. The text
    // therefore passes with 256 pairs, and 256 pairs end up in the list.
    auto added = base.update("+" + repeat("k", 256, "=v,") + "=v+nokey");
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_EQ(added->property_list().size(), 256u);
    // Blanks only, however long, give the base back before the length check.
    EXPECT_TRUE(base.update(std::string(5000, ' ')).ok());
}

// Every ordered pair of states is tried, including each state with itself, where difference is "".
TEST(BlockStateUpdate, RoundTripsDifference) {
    const BlockState states[] = {
        BlockState("minecraft:oak_log", {{"axis", "y"}}),
        BlockState("minecraft:oak_log", {{"axis", "x"}, {"waterlogged", "true"}}),
        BlockState("minecraft:oak_stairs",
                   {{"facing", "north"}, {"half", "top"}, {"shape", "straight"}}),
        BlockState("minecraft:stone", {}),
    };
    for (const auto& base : states) {
        for (const auto& target : states) {
            // update must accept whatever difference produces, so a refusal here is a failed
            // assertion.
            auto r = base.update(base.difference(target));
            ASSERT_TRUE(r.ok()) << r.error();
            // Same content; pair order may differ, so compare the text forms.
            EXPECT_EQ(r->to_string(), target.to_string())
                << base.to_string() << " -> " << target.to_string();
        }
    }
}
