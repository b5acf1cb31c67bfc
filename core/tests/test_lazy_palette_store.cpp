/*
 * Tests LazyPaletteBlockStoreWrapper, which stores cells under temporary numeric ids before the
 * real palette is known and resolves them against the palette set most recently. Each id is kept
 * in the inner store as a placeholder state named "unknown" with an "id" property holding the id's
 * decimal text, one shared state per id via temp_state_from_temp_id. Lookups and walk-cell
 * resolution fail until set_actual_palette has been called, while setting cells works at any time.
 * Bounds, iteration and palette counting come from the fixed-size inner store. The helper lookup
 * turns each result into a short string so expectations fit on one line.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_map>

#include "store/lazy_palette_store.h"

using namespace quarrix;

namespace {

// Each call makes a new handle, so equal states can sit under different handles.
StateRef named(const std::string& name) { return make_state(BlockState(name, {})); }

using Palette = std::unordered_map<std::int64_t, StateRef>;

// "ok:<name>", "none" or "err:<message>", for compact expectations.
std::string lookup(const LazyPaletteBlockStoreWrapper& w, BlockPosition p) {
    // Maps the three outcomes to "err:<message>", "none" for an empty cell and "ok:<name>".
    auto r = w.block_at(p);
    if (!r.ok()) return "err:" + r.error();
    if (!r->has_value()) return "none";
    return "ok:" + (**r)->name();
}

}  // namespace

TEST(TempState, CarriesTheNumberAndIsReused) {
    std::unordered_map<std::int64_t, StateRef> temps;
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::pair<std::int64_t, const char*> cases[] = {
        {7, "7"}, {-3, "-3"}, {0, "0"}, {kMin, "-9223372036854775808"}};
    for (const auto& [id, text] : cases) {
        StateRef s = blockstore::temp_state_from_temp_id(temps, id);
        EXPECT_EQ(s->name(), "unknown");
        ASSERT_EQ(s->property_list().size(), 1u);
        EXPECT_EQ(s->property_list()[0], (Property{"id", text}));
        // A second call with the same id hands back the same object, not a new state.
        EXPECT_EQ(blockstore::temp_state_from_temp_id(temps, id).get(), s.get());
    }
    // One entry per distinct id, so the repeated calls added nothing.
    EXPECT_EQ(temps.size(), std::size(cases));
}

TEST(LazyPaletteStore, LookupsNeedAPaletteThenResolveAgainstTheCurrentOne) {
    auto w = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(2, 2, 2);
    // Storing a cell needs no palette.
    ASSERT_TRUE(w.set_unknown_block({1, 1, 1}, 5).ok());
    for (BlockPosition p : {BlockPosition{1, 1, 1}, BlockPosition{0, 0, 0}, BlockPosition{9, 9, 9}}) {
        // Even the empty and out-of-box positions report the missing palette, so that check runs
        // before the bounds check.
        EXPECT_EQ(lookup(w, p), "err:Can not access blocks if palette is not provided");
    }

    w.set_actual_palette(Palette{{5, named("minecraft:stone")}});
    EXPECT_EQ(lookup(w, {1, 1, 1}), "ok:minecraft:stone");
    // A cell inside the box that was never set resolves to no block.
    EXPECT_EQ(lookup(w, {0, 0, 0}), "none");
    EXPECT_EQ(lookup(w, {9, 9, 9}), "err:Position out of bounds");
    EXPECT_EQ(lookup(w, {-1, 0, 0}), "err:Position out of bounds");

    w.set_actual_palette(Palette{{6, named("minecraft:dirt")}});
    // Only the palette in force now is consulted: id 5 is gone from it, so the cell fails even
    // though it resolved before.
    EXPECT_EQ(lookup(w, {1, 1, 1}), "err:Temporary ID not found in actual palette");
    w.set_actual_palette(Palette{{5, named("minecraft:dirt")}});
    EXPECT_EQ(lookup(w, {1, 1, 1}), "ok:minecraft:dirt");
}

TEST(LazyPaletteStore, PaletteMayComeFirstAndNumbersMayBeNegative) {
    auto w = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(4, 4, 4);
    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The palette may come before any cell and may use negative and extreme keys.
    w.set_actual_palette(Palette{{-1, named("minecraft:glass")}, {kMax, named("minecraft:sand")}});
    ASSERT_TRUE(w.set_unknown_block_at(0, 1, 2, -1).ok());
    ASSERT_TRUE(w.set_unknown_block_at(3, 3, 3, kMax).ok());
    EXPECT_EQ(lookup(w, {0, 1, 2}), "ok:minecraft:glass");
    EXPECT_EQ(lookup(w, {3, 3, 3}), "ok:minecraft:sand");
    // The inner store still holds the placeholder rather than the resolved state.
    auto stored = w.inner().block_at({0, 1, 2});
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((**stored)->property_list()[0], (Property{"id", "-1"}));
}

TEST(LazyPaletteStore, OneInnerPaletteEntryPerNumber) {
    auto w = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(8, 8, 8);
    for (std::int32_t x = 0; x < 8; ++x) ASSERT_TRUE(w.set_unknown_block_at(x, 0, 0, 3).ok());
    // Eight cells with id 3 share a single inner palette entry.
    EXPECT_EQ(w.inner().palette().size(), 1u);
    ASSERT_TRUE(w.set_unknown_block_at(0, 1, 0, 4).ok());
    ASSERT_TRUE(w.set_unknown_block_at(0, 2, 0, -3).ok());
    // The ids 3, 4 and -3 give three entries.
    EXPECT_EQ(w.inner().palette().size(), 3u);
}

TEST(LazyPaletteStore, RefusesPositionsOutsideTheBox) {
    auto w = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(2, 2, 2);
    for (BlockPosition p : {BlockPosition{2, 0, 0}, BlockPosition{0, -1, 0}, BlockPosition{0, 0, 2}}) {
        auto r = w.set_unknown_block_at(p.x, p.y, p.z, 1);
        ASSERT_FALSE(r.ok());
        // A rejected write adds nothing to the inner palette.
        EXPECT_EQ(r.error(), "Position out of bounds and store is not resizable");
    }
    EXPECT_TRUE(w.inner().palette().empty());
    EXPECT_TRUE(w.contains({1, 1, 1}));
    EXPECT_FALSE(w.contains({2, 1, 1}));
}

TEST(LazyPaletteStore, StateToTempIdMatchesHandleOrContent) {
    auto w = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(1, 1, 1);
    // With no palette there is nothing to match.
    EXPECT_FALSE(w.state_to_temp_id(common::AIR()).has_value());  // no palette yet

    w.set_actual_palette(Palette{{0, named("minecraft:stone")}});
    // No palette entry is equal to air.
    EXPECT_FALSE(w.state_to_temp_id(common::AIR()).has_value());

    // An equal state under another handle is found as well as the shared one.
    w.set_actual_palette(Palette{{0, named("minecraft:stone")}, {9, named("minecraft:air")}});
    EXPECT_EQ(w.state_to_temp_id(common::AIR()), 9);
    // Both the common AIR handle and a fresh air state find key 9, although key 9 holds yet
    // another handle.
    EXPECT_EQ(w.state_to_temp_id(BlockState::air_arc()), 9);
    StateRef cave = named("minecraft:cave_air");
    w.set_actual_palette(Palette{{2, cave}});
    EXPECT_EQ(w.state_to_temp_id(cave), 2);
    // cave_air is its own state, so the air handle finds nothing.
    EXPECT_FALSE(w.state_to_temp_id(common::AIR()).has_value());  // air-like is not equal
}

TEST(LazyPaletteStore, WalksForwardToTheInnerStore) {
    auto w = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(2, 1, 2);
    std::vector<BlockPosition> all;
    auto it = w.iter(AxisOrder::XYZ);
    while (auto p = it->next()) all.push_back(*p);
    // The walk varies z fastest and x slowest.
    EXPECT_EQ(all, (std::vector<BlockPosition>{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}}));

    // An empty store has no stored positions.
    EXPECT_FALSE(w.iter_stored(AxisOrder::XYZ)->next().has_value());
    ASSERT_TRUE(w.set_unknown_block_at(1, 0, 1, 1).ok());
    std::vector<BlockPosition> stored;
    auto st = w.iter_stored(AxisOrder::XYZ);
    while (auto p = st->next()) stored.push_back(*p);
    // Walking stored positions yields every position of a stored page, not only the one cell that
    // was set.
    EXPECT_EQ(stored, all);  // the whole small box is one page
}

// What a reader hands out for each cell of its walk: numbers by index and
// by map alike, air left out, a number the palette lacks as an error, and
// the answers of the current palette only.
TEST(LazyPaletteStore, WalkCellsResolveAgainstTheCurrentPalette) {
    auto w = LazyPaletteBlockStoreWrapper::empty_fixed_from_size(4, 1, 1);
    // 2^40 is 1099511627776, far above every other key used here.
    const std::int64_t kBeyondIndex = std::int64_t{1} << 40;
    const std::int64_t numbers[] = {0, 3, kBeyondIndex, -7};
    for (std::int32_t x = 0; x < 4; ++x) ASSERT_TRUE(w.set_unknown_block_at(x, 0, 0, numbers[x]).ok());
    // Overwrites the first two cells, so they now hold 3, 0, 2^40 and -7 in x order.
    ASSERT_TRUE(w.set_unknown_block_at(0, 0, 0, 3).ok());  // known number, another cell value
    ASSERT_TRUE(w.set_unknown_block_at(1, 0, 0, 0).ok());

    // Resolves each occupied cell of the walk; a null result means air and is recorded as "skip".
    const auto hand_out = [&w] {
        std::vector<std::string> out;
        auto walk = w.iter_occupied(AxisOrder::XYZ);
        while (walk->next()) {
            auto r = w.non_air_of_cell(walk->last_cell());
            out.push_back(!r.ok() ? "err:" + r.error() : *r == nullptr ? "skip" : (**r)->name());
        }
        return out;
    };
    const std::string no_palette = "err:Can not access blocks if palette is not provided";
    // All four cells fail alike while no palette is set.
    EXPECT_EQ(hand_out(), (std::vector<std::string>(4, no_palette)));

    w.set_actual_palette(Palette{{0, named("minecraft:air")},
                                 {3, named("minecraft:stone")},
                                 {kBeyondIndex, named("minecraft:dirt")}});
    // Traced cell by cell: 3 gives stone, 0 gives air and is skipped, 2^40 gives dirt, and -7 is
    // missing from this palette.
    EXPECT_EQ(hand_out(), (std::vector<std::string>{"minecraft:stone", "skip", "minecraft:dirt",
                                                    "err:Temporary ID not found in actual palette"}));
    w.set_actual_palette(Palette{{0, named("minecraft:sand")}, {-7, named("minecraft:air")}});
    // With the new palette, 3 is missing, 0 is now sand, 2^40 is missing, and -7 is now air and
    // skipped.
    EXPECT_EQ(hand_out(), (std::vector<std::string>{"err:Temporary ID not found in actual palette",
                                                    "minecraft:sand",
                                                    "err:Temporary ID not found in actual palette", "skip"}));
    // Unlike walk-cell resolution, block_at does not filter out air.
    EXPECT_EQ(lookup(w, {3, 0, 0}), "ok:minecraft:air");  // block_at still returns air
}
