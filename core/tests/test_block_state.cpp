#include <gtest/gtest.h>

#include "common/block_state.h"

using namespace quarrix;

namespace {

std::uint64_t hash_of(std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> v(bytes);
    return siphash13(v.data(), v.size());
}

}  // namespace

// Expectations from an independent SipHash-1-3 (key zero) implementation.
TEST(BlockStateHash, MatchesReferenceSipHash13) {
    EXPECT_EQ(hash_of({0x61, 0xff, 0x6b, 0xff, 0x76, 0xff}), 0xe826489aa0e3531aULL);
    EXPECT_EQ(hash_of({0x61, 0x62, 0xff}), 0x66930d61a0cb581bULL);
    EXPECT_EQ(BlockState("a", {{"k", "v"}}).hash(), 0xe826489aa0e3531aULL);
    EXPECT_EQ(BlockState("ab", {}).hash(), 0x66930d61a0cb581bULL);
}

TEST(BlockStateText, SortsWholePairTexts) {
    BlockState s("minecraft:stone", {{"waterlogged", "false"}, {"facing", "north"}});
    EXPECT_EQ(s.to_string(), "minecraft:stone[facing=north,waterlogged=false]");
    EXPECT_EQ(s.property_list()[0].first, "waterlogged");
}
