/*
 * Tests BlockState, a block name with an ordered list of key and value texts. The tests cover its
 * SipHash-1-3 hash, its equality, its sorted text form and quoted debug form, the property map,
 * construction from a map, and the air names and shared air state. hash_bytes hashes raw bytes the
 * same way, so a state's message can be compared with bytes written out by hand. StateRef handles
 * from make_state are checked to hash and compare by content inside an unordered_set.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "common/block_state.h"

using namespace quarrix;

namespace {

// Feeds the bytes straight to siphash13, adding no separators.
std::uint64_t hash_bytes(std::string_view bytes) {
    return siphash13(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

// Expected values come from an independent SipHash-1-3 with key zero
// (CPython 3.11 bytes hash under PYTHONHASHSEED=0). The messages cover tails
// of 0..7 bytes and whole 8-byte words.
TEST(BlockStateHash, StateMessageMatchesReference) {
    struct Case {
        const char* label;
        BlockState state;
        std::uint64_t expected;
    };
    // Each text is followed by one 0xFF byte, so "ab" is the 3-byte message a, b, 0xFF. "1234567"
    // fills exactly one 8-byte word with no tail, and the 300-byte name makes a 301-byte message,
    // longer than the single length byte of SipHash's last word can count.
    const Case cases[] = {
        {"a (k,v)", BlockState("a", {{"k", "v"}}), 0xe826489aa0e3531aULL},
        {"ab", BlockState("ab", {}), 0x66930d61a0cb581bULL},
        {"a (b,empty)", BlockState("a", {{"b", ""}}), 0x97f1f39203b4a72cULL},
        {"empty name", BlockState("", {}), 0x30406ea523c53defULL},
        {"message of exactly 8 bytes", BlockState("1234567", {}), 0xb9a4f30e757fe044ULL},
        {"stone", BlockState("minecraft:stone", {}), 0x972e6b6d1701cf37ULL},
        {"oak_log axis=y", BlockState("minecraft:oak_log", {{"axis", "y"}}), 0x3ff565730a634affULL},
        {"two pairs, 45 bytes",
         BlockState("minecraft:stone", {{"waterlogged", "false"}, {"facing", "north"}}),
         0x26f493a57c7e28daULL},
        {"word filled across texts", BlockState("a", {{"bcdef", "x"}}), 0x9f116ad3a4293c7cULL},
        {"four pairs",
         BlockState("minecraft:oak_stairs", {{"facing", "east"},
                                             {"half", "bottom"},
                                             {"shape", "inner_left"},
                                             {"waterlogged", "false"}}),
         0x2122da9eeb2052a7ULL},
        {"length above 255", BlockState(std::string(300, 'n'), {}), 0xfa7fa3c7f92c5ec6ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(c.state.hash(), c.expected) << c.label;

    // A whole word of 0xFF bytes with nothing after it.
    EXPECT_EQ(hash_bytes("\xff\xff\xff\xff\xff\xff\xff\xff"), 0x2f205be2fec8e38dULL);
    // Writing out the message for a (k,v) by hand gives the state's own hash, which fixes the
    // layout: name, then key, then value, each followed by 0xFF.
    EXPECT_EQ(hash_bytes("a\xff" "k\xff" "v\xff"), 0xe826489aa0e3531aULL);
}

TEST(BlockStateHash, NoLengthPrefixButSeparatorsKeepTextsApart) {
    // The same bytes split differently between name and pairs give other
    // messages, because every text is followed by 0xFF.
    EXPECT_NE(BlockState("ab", {}).hash(), BlockState("a", {{"b", ""}}).hash());
    // Both messages are 7 bytes long, but the second separator sits after ab in one and after a in
    // the other.
    EXPECT_NE(BlockState("x", {{"ab", "c"}}).hash(), BlockState("x", {{"a", "bc"}}).hash());
}

// Equality and hash follow the stored order of the pairs while to_string sorts them, so two states
// can print the same and still differ.
TEST(BlockStateEquality, IsByContentAndOrderSensitive) {
    const BlockState ab("minecraft:stone", {{"a", "1"}, {"b", "2"}});
    const BlockState ba("minecraft:stone", {{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(ab, BlockState("minecraft:stone", {{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(ab.to_string(), ba.to_string());
    EXPECT_NE(ab.hash(), ba.hash());
    EXPECT_NE(ab, ba);

    EXPECT_NE(ab, BlockState("minecraft:granite", {{"a", "1"}, {"b", "2"}}));
    EXPECT_NE(ab, BlockState("minecraft:stone", {{"a", "1"}}));
    EXPECT_NE(ab, BlockState("minecraft:stone", {{"a", "1"}, {"b", "3"}}));
    // A pair of empty texts still counts as a pair, so x with one empty pair is not equal to x
    // with none.
    EXPECT_NE(BlockState("x", {}), BlockState("x", {{"", ""}}));
}

// Handles made separately from equal states are found as the same key, so StateRefHash and
// StateRefEq look at the states rather than the pointers; a handle's hash is its state's own hash.
TEST(BlockStateEquality, SharedHandlesFindEachOtherInMaps) {
    std::unordered_set<StateRef, StateRefHash, StateRefEq> set;
    set.insert(make_state(BlockState("minecraft:oak_log", {{"axis", "y"}})));
    EXPECT_EQ(set.count(make_state(BlockState("minecraft:oak_log", {{"axis", "y"}}))), 1u);
    EXPECT_EQ(set.count(make_state(BlockState("minecraft:oak_log", {{"axis", "x"}}))), 0u);
    EXPECT_EQ(StateRefHash{}(*set.begin()), BlockState("minecraft:oak_log", {{"axis", "y"}}).hash());
}

TEST(BlockStateText, Forms) {
    struct Case {
        BlockState state;
        const char* text;
    };
    // In x[k=z,k=\xc3\xa9] the two texts first differ at their third byte, 'z' against 0xC3, and
    // the larger unsigned byte sorts last.
    const Case cases[] = {
        {BlockState("minecraft:stone", {}), "minecraft:stone"},
        {BlockState("minecraft:stone", {{"waterlogged", "false"}, {"facing", "north"}}),
         "minecraft:stone[facing=north,waterlogged=false]"},
        // Whole key=value texts are sorted, not keys: '-' < '=' < '_'.
        {BlockState("x", {{"a", "1"}, {"a-b", "1"}}), "x[a-b=1,a=1]"},
        {BlockState("x", {{"b_c", "1"}, {"b", "1"}}), "x[b=1,b_c=1]"},
        // Duplicates stay; a prefix sorts first; bytes compare unsigned.
        {BlockState("x", {{"a", "2"}, {"a", "1"}}), "x[a=1,a=2]"},
        {BlockState("x", {{"k", "\xc3\xa9"}, {"k", "z"}}), "x[k=z,k=\xc3\xa9]"},
        {BlockState("", {{"k", "v"}}), "[k=v]"},
        // Nothing is escaped.
        {BlockState("n[", {{"a,b", "c=d"}}), "n[[a,b=c=d]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.state.to_string(), c.text) << c.text;

    // to_string must not sort the stored list in place: after printing, the first stored pair is
    // still the first given.
    const BlockState s("minecraft:stone", {{"waterlogged", "false"}, {"facing", "north"}});
    (void)s.to_string();
    EXPECT_EQ(s.property_list()[0].first, "waterlogged");  // stored order kept
}

TEST(BlockStateText, DebugForm) {
    EXPECT_EQ(BlockState("minecraft:stone", {}).debug_string(),
              "BlockState { name: \"minecraft:stone\", properties: [] }");
    EXPECT_EQ(BlockState("minecraft:oak_log", {{"axis", "y"}, {"a", ""}}).debug_string(),
              "BlockState { name: \"minecraft:oak_log\", properties: [(\"axis\", \"y\"), "
              "(\"a\", \"\")] }");

    struct Case {
        std::string raw;
        const char* quoted;
    };
    const Case cases[] = {
        {"q\"b\\", R"("q\"b\\")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85\xc2\x9f", R"("\u{85}\u{9f}")"},  // C1 controls
        {"it's ok", R"("it's ok")"},
        {"\xc3\xa9", "\"\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BlockState(c.raw, {}).debug_string(),
                  std::string("BlockState { name: ") + c.quoted + ", properties: [] }")
            << c.quoted;
    }
}

// properties() gives nothing for a state without pairs and a map otherwise, in which a later
// duplicate key overwrites an earlier one.
TEST(BlockStateProperties, MapOrNothing) {
    EXPECT_FALSE(BlockState("minecraft:stone", {}).properties().has_value());

    auto map = BlockState("x", {{"a", "1"}, {"b", "3"}, {"a", "2"}}).properties();
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("a"), "2");  // later duplicate wins
    EXPECT_EQ(map->at("b"), "3");

    // A pair of empty texts is still a property.
    ASSERT_TRUE(BlockState("x", {{"", ""}}).properties().has_value());
}

// The pairs take the map's iteration order, which the test reads back from the same map rather
// than assuming it. The text form sorts anyway, so it does not depend on that order.
TEST(BlockStateProperties, FromNameAndProperties) {
    std::unordered_map<std::string, std::string> map{{"axis", "y"}, {"waterlogged", "false"}};
    const BlockState s = BlockState::from_name_and_properties("minecraft:oak_log", map);
    EXPECT_EQ(s.name(), "minecraft:oak_log");
    ASSERT_EQ(s.property_list().size(), 2u);
    auto it = map.begin();
    for (const auto& pair : s.property_list()) {
        EXPECT_EQ(pair.first, it->first);  // the map's own order
        EXPECT_EQ(pair.second, it->second);
        ++it;
    }
    EXPECT_EQ(s.to_string(), "minecraft:oak_log[axis=y,waterlogged=false]");

    // An empty map gives a state equal to one built with no pairs.
    const BlockState bare = BlockState::from_name_and_properties("minecraft:stone", {});
    EXPECT_FALSE(bare.properties().has_value());
    EXPECT_EQ(bare, BlockState("minecraft:stone", {}));
}

// is_air compares the whole name with three exact texts. Other case, extra spaces and a missing
// namespace all fail, and properties are ignored.
TEST(BlockStateAir, NamesAreExact) {
    struct Case {
        const char* name;
        bool air;
    };
    const Case cases[] = {
        {"minecraft:air", true},        {"minecraft:cave_air", true},
        {"minecraft:void_air", true},   {"minecraft:AIR", false},
        {"air", false},                 {"minecraft:air ", false},
        {" minecraft:air", false},      {"minecraft:stone", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(BlockState(c.name, {}).is_air(), c.air) << c.name;
    EXPECT_TRUE(BlockState("minecraft:cave_air", {{"a", "b"}}).is_air());
}

// air_arc and common::AIR hand out one shared state, while air() builds a separate one equal to it
// in content and hash.
TEST(BlockStateAir, SharedAndFreshAirAgree) {
    const StateRef a = BlockState::air_arc();
    const StateRef b = BlockState::air_arc();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.get(), common::AIR().get());

    const BlockState fresh = BlockState::air();
    EXPECT_EQ(fresh, *a);
    EXPECT_EQ(fresh.hash(), a->hash());
    EXPECT_NE(&fresh, a.get());
    EXPECT_EQ(a->name(), "minecraft:air");
    EXPECT_TRUE(a->property_list().empty());
}
