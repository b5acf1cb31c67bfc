/*
 * Tests PagedBlockStore, which keeps block states in a palette and palette ids in ArrayPage pages
 * that are created on first write, inside a Boundary given as an origin and three sizes. The tests
 * cover bounds and resize errors, palette sharing, and page edges chosen from the box size up to a
 * cap of 2^18 cells per page. They also check three walks: iter over every position of the box,
 * iter_stored over positions in written pages, and iterate_blocks and iter_occupied over filled
 * cells. Reference results come from the full walk, filtered here with page keys computed by floor
 * division independently of the store. The sparse cases check that memory and walking work follow
 * the written blocks rather than the box volume.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

#include "store/paged_store.h"
#include "store/paging.h"

using namespace quarrix;

namespace {

// All six axis permutations; each walk is checked in every one.
const AxisOrder kAllOrders[] = {AxisOrder::XYZ, AxisOrder::XZY, AxisOrder::YXZ,
                                AxisOrder::YZX, AxisOrder::ZXY, AxisOrder::ZYX};

StateRef stone() { return make_state(BlockState("minecraft:stone", {})); }
StateRef named(const std::string& name) { return make_state(BlockState(name, {})); }

// A failed lookup is recorded as a test failure and returned as nullopt, so callers only tell
// empty cells from filled ones.
std::optional<StateRef> at(const PagedBlockStore& s, BlockPosition p) {
    auto r = s.block_at(p);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::nullopt;
}

std::vector<BlockPosition> drain(PositionIterator& it) {
    std::vector<BlockPosition> out;
    while (auto p = it.next()) out.push_back(*p);
    return out;
}

// Page index of a coordinate, by floor division; independent of the store's shifts.
std::int64_t page_of(std::int32_t c, std::uint64_t edge) {
    const auto e = static_cast<std::int64_t>(edge);
    const std::int64_t v = c;
    return v >= 0 ? v / e : -((-v + e - 1) / e);
}

using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
Key key_of(const PagedBlockStore& s, BlockPosition p) {
    return {page_of(p.x, s.page_edge(0)), page_of(p.y, s.page_edge(1)), page_of(p.z, s.page_edge(2))};
}

// What iter_stored must yield: the full walk, filtered by pages written.
std::vector<BlockPosition> expected_stored(const PagedBlockStore& s, AxisOrder order,
                                           const std::set<Key>& pages) {
    std::vector<BlockPosition> out;
    auto it = s.iter(order);
    while (auto p = it->next()) {
        if (pages.count(key_of(s, *p))) out.push_back(*p);
    }
    return out;
}

}  // namespace

TEST(PagedStore, EmptyStoreAnswersNothingInsideAndRefusesOutside) {
    // The box covers x, y and z from 0 to 9; this constructor gives a store that is not resizable.
    auto s = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 10, 10, 10));
    auto it = s.iter(AxisOrder::XYZ);
    while (auto p = it->next()) ASSERT_FALSE(at(s, *p).has_value());
    for (BlockPosition p : {BlockPosition{10, 0, 0}, BlockPosition{-1, 0, 0}, BlockPosition{0, 0, 10}}) {
        auto r = s.block_at(p);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Position out of bounds");
    }
    EXPECT_FALSE(s.resizable());
    EXPECT_EQ(s.page_count(), 0u);
}

TEST(PagedStore, PaletteSharesEqualStatesOnly) {
    auto s = PagedBlockStore::new_for_fixed_boundary(Boundary(0, 0, 0, 4, 4, 4));
    // Equal name and properties in the same order share one palette entry; the reordered
    // properties below get a second entry.
    StateRef a = make_state(BlockState("minecraft:log", {{"axis", "x"}, {"w", "1"}}));
    ASSERT_TRUE(s.set_block_at({0, 0, 0}, a).ok());
    ASSERT_TRUE(s.set_block_at({1, 0, 0}, a).ok());
    StateRef equal = make_state(BlockState("minecraft:log", {{"axis", "x"}, {"w", "1"}}));
    ASSERT_TRUE(s.set_block_at({2, 0, 0}, equal).ok());
    EXPECT_EQ(s.palette().size(), 1u);
    // The palette keeps the first handle; lookups share it.
    EXPECT_EQ(at(s, {2, 0, 0})->get(), a.get());

    StateRef reordered = make_state(BlockState("minecraft:log", {{"w", "1"}, {"axis", "x"}}));
    ASSERT_TRUE(s.set_block_at({3, 0, 0}, reordered).ok());
    EXPECT_EQ(s.palette().size(), 2u);
    EXPECT_EQ(at(s, {3, 0, 0})->get(), reordered.get());
}

// Both refused positions lie just outside the box, one past the high end and one below the low
// end.
TEST(PagedStore, RefusedWriteLeavesStoreUntouched) {
    auto s = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 10, 10, 10));
    for (BlockPosition p : {BlockPosition{10, 0, 0}, BlockPosition{0, -1, 0}}) {
        auto r = s.set_block_at(p, stone());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Position out of bounds and store is not resizable");
        auto e = s.remove_block_at(p);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error(), "Position out of bounds and store is not resizable");
    }
    EXPECT_TRUE(s.palette().empty());
    EXPECT_EQ(s.page_count(), 0u);
    // The expand check refuses a position outside the box and accepts one inside it, here without
    // changing anything.
    EXPECT_EQ(s._expand_or_throw({10, 0, 0}).error(), "Position out of bounds and store is not resizable");
    EXPECT_TRUE(s._expand_or_throw({9, 9, 9}).ok());
}

TEST(PagedStore, ReplacingAndRemoving) {
    auto s = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 100, 10, 10));
    // A page never created: removal succeeds without making one.
    EXPECT_TRUE(s.remove_block_at({90, 0, 0}).ok());
    EXPECT_EQ(s.page_count(), 0u);

    ASSERT_TRUE(s.set_block_at({1, 1, 1}, stone()).ok());
    ASSERT_TRUE(s.set_block_at({1, 1, 1}, named("minecraft:dirt")).ok());
    EXPECT_EQ((*at(s, {1, 1, 1}))->name(), "minecraft:dirt");

    auto empty_cell = s.remove_block_at({2, 1, 1});
    ASSERT_FALSE(empty_cell.ok());
    EXPECT_EQ(empty_cell.error(), "No block to erase at given coordinates");

    ASSERT_TRUE(s.remove_block_at({1, 1, 1}).ok());
    EXPECT_FALSE(at(s, {1, 1, 1}).has_value());
    EXPECT_EQ(s.remove_block_at({1, 1, 1}).error(), "No block to erase at given coordinates");
    // Removal leaves the palette alone: stone and dirt both remain.
    EXPECT_EQ(s.palette().size(), 2u);
    // The emptied page stays.
    EXPECT_EQ(s.page_count(), 1u);
}

TEST(PagedStore, AirIsStoredButNotIterated) {
    auto s = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 2, 2, 2));
    ASSERT_TRUE(s.set_block_at({1, 0, 0}, stone()).ok());
    ASSERT_TRUE(s.set_block_at({0, 0, 1}, stone()).ok());
    ASSERT_TRUE(s.set_block_at({0, 0, 0}, common::AIR()).ok());
    ASSERT_TRUE(s.set_block_at({0, 1, 0}, named("minecraft:cave_air")).ok());
    EXPECT_TRUE((*at(s, {0, 0, 0}))->is_air());

    // Both plain air and the cave_air state are skipped; only the two stones come out.
    auto it = s.iterate_blocks(AxisOrder::XYZ);
    std::vector<BlockPosition> got;
    while (auto pair = it->next()) {
        EXPECT_EQ(pair->second->name(), "minecraft:stone");
        got.push_back(pair->first);
    }
    // In XYZ order X changes slowest and Z fastest, so (0,0,1) comes before (1,0,0).
    EXPECT_EQ(got, (std::vector<BlockPosition>{{0, 0, 1}, {1, 0, 0}}));
}

// The walk of iterate_blocks must not depend on the sparse shortcut: the
// shared default form over the full walk gives the same pairs.
TEST(PagedStore, IterateBlocksMatchesFullWalk) {
    // The box spans x -7..22, y 3..11 and z -20..20; every fourth write is air, and y cycles
    // through all nine rows.
    auto s = PagedBlockStore::new_for_boundary(Boundary(-7, 3, -20, 30, 9, 41));
    int n = 0;
    for (std::int32_t x = -7; x < 23; x += 5)
        for (std::int32_t z = -20; z < 21; z += 7) {
            ASSERT_TRUE(s.set_block_at({x, 3 + (n % 9), z}, n % 4 == 0 ? common::AIR() : stone()).ok());
            ++n;
        }
    for (AxisOrder order : kAllOrders) {
        std::vector<BlockPosition> expected;
        auto all = s.iter(order);
        while (auto p = all->next()) {
            auto state = at(s, *p);
            if (state && !(*state)->is_air()) expected.push_back(*p);
        }
        std::vector<BlockPosition> got;
        auto it = s.iterate_blocks(order);
        while (auto pair = it->next()) got.push_back(pair->first);
        EXPECT_EQ(got, expected) << "order " << int(order);
    }
}

TEST(PagedStore, NegativeCoordinatesSpanPagesAroundZero) {
    auto s = PagedBlockStore::new_for_boundary(Boundary(-5, -5, -5, 10, 10, 10));
    // A size of 10 gives edge 8, so each axis splits into page -1 (-8..-1) and page 0 (0..7).
    EXPECT_EQ(s.page_edge(0), 8u);
    // Together the points cover all eight sign combinations across the pages, which gives the
    // eight pages counted below.
    const BlockPosition points[] = {{-5, -5, -5}, {-1, -1, -1}, {0, 0, 0}, {4, 4, 4},
                                    {-1, 0, 0},   {0, -1, 0},   {-5, 4, -1}, {4, -5, 0},
                                    {3, -2, -4},  {-3, -2, 2},  {2, 2, -3}};
    for (std::size_t i = 0; i < std::size(points); ++i) {
        ASSERT_TRUE(s.set_block_at(points[i], named("minecraft:b" + std::to_string(i))).ok());
    }
    for (std::size_t i = 0; i < std::size(points); ++i) {
        auto got = at(s, points[i]);
        ASSERT_TRUE(got.has_value()) << points[i].to_string();
        EXPECT_EQ((*got)->name(), "minecraft:b" + std::to_string(i));
    }
    EXPECT_EQ(s.page_count(), 8u);
    // Neighbours across each page seam stay empty.
    for (BlockPosition p : {BlockPosition{-2, -1, -1}, BlockPosition{1, 0, 0}, BlockPosition{0, 0, -1}}) {
        EXPECT_FALSE(at(s, p).has_value()) << p.to_string();
    }
}

TEST(PagedStore, PageEdgesFollowBoxUpToTheCap) {
    struct Case {
        Boundary box;
        std::uint64_t x, y, z;
    };
    const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // The uncapped edges match floor(size / 8) rounded up to a power of two, at least 8: 71 gives
    // 8, 72 gives 16, 136 gives 32 and 264 gives 64, and a negative size gives 8.
    const Case cases[] = {
        {Boundary(0, 0, 0, 71, 1, 0), 8, 8, 8},
        {Boundary(0, 0, 0, 72, 135, 136), 16, 16, 32},
        {Boundary(0, 0, 0, -5, 263, 264), 8, 32, 64},
        // Past the cap the longest edges shrink until a page holds 2^18 cells.
        {Boundary(0, 0, 0, 520, 520, 520), 64, 64, 64},
        {Boundary(0, 0, 0, 8000, 8000, 1), 128, 256, 8},
        {Boundary(0, 0, 0, 65535, 65535, 65535), 64, 64, 64},
        {Boundary(0, 0, 0, kMax, kMax, kMax), 64, 64, 64},
        {Boundary(0, 0, 0, kMax, 1, 1), 4096, 8, 8},
    };
    for (const Case& c : cases) {
        auto s = PagedBlockStore::new_for_boundary(c.box);
        EXPECT_EQ(s.page_edge(0), c.x) << c.box.debug_string();
        EXPECT_EQ(s.page_edge(1), c.y) << c.box.debug_string();
        EXPECT_EQ(s.page_edge(2), c.z) << c.box.debug_string();
    }
}

TEST(PagedStore, InsertStopsAtFirstFailure) {
    auto s = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 4, 4, 4));
    // The middle block lies outside the box, so the third, though valid, is never written.
    std::vector<Block> blocks = {{stone(), {0, 0, 0}}, {stone(), {4, 0, 0}}, {named("minecraft:dirt"), {1, 0, 0}}};
    auto r = s.insert(blocks, 0, blocks.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Position out of bounds and store is not resizable");
    EXPECT_TRUE(at(s, {0, 0, 0}).has_value());
    EXPECT_FALSE(at(s, {1, 0, 0}).has_value());
    // A range reaching past the list stops at its end.
    EXPECT_TRUE(s.insert(blocks, 2, 5).ok());
    EXPECT_TRUE(at(s, {1, 0, 0}).has_value());
}

TEST(PagedStore, MovedStoreKeepsItsBlocks) {
    auto s = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 64, 64, 64));
    ASSERT_TRUE(s.set_block_at({3, 3, 3}, stone()).ok());
    ASSERT_TRUE(at(s, {3, 3, 3}).has_value());  // primes the page cache
    PagedBlockStore moved = std::move(s);
    ASSERT_TRUE(at(moved, {3, 3, 3}).has_value());
    ASSERT_TRUE(moved.set_block_at({60, 60, 60}, stone()).ok());
    // 64 / 8 gives edge 8, so (60,60,60) lies in a second page.
    EXPECT_EQ(moved.page_count(), 2u);
}

TEST(ArrayPage, CellsAndMessages) {
    // A page 8 wide in x, 4 in y and 2 in z.
    auto made = ArrayPage::create(8, 4, 2);
    ASSERT_TRUE(made.ok());
    ArrayPage& page = **made;
    EXPECT_EQ(page.nnz(), 0u);
    EXPECT_FALSE(page.load(1, 2, 1).has_value());
    // Id 0 is a real id: cell stores id + 1 and keeps 0 for empty, which is why the cell below
    // reads 8 for id 7.
    ASSERT_TRUE(page.store(1, 2, 1, 0).ok());
    ASSERT_TRUE(page.store(1, 2, 1, 7).ok());  // replacing keeps the count
    EXPECT_EQ(page.nnz(), 1u);
    EXPECT_EQ(page.load(1, 2, 1), 7u);
    EXPECT_EQ(page.cell(1, 2, 1), 8u);  // id + 1

    struct Bad {
        std::int32_t x, y, z;
        const char* text;
    };
    // (-1, 1, 0) has the in-range index 7 but is not a cell of the page.
    const Bad bad[] = {{8, 0, 0, "Out of bounds: (8, 0, 0)"},
                       {-1, 1, 0, "Out of bounds: (-1, 1, 0)"},
                       {0, 0, 2, "Out of bounds: (0, 0, 2)"},
                       {0, -4, 0, "Out of bounds: (0, -4, 0)"}};
    for (const Bad& b : bad) {
        EXPECT_EQ(page.store(b.x, b.y, b.z, 1).error(), b.text);
        EXPECT_EQ(page.erase(b.x, b.y, b.z).error(), b.text);
        EXPECT_FALSE(page.load(b.x, b.y, b.z).has_value());
    }
    EXPECT_FALSE(page.load(7, 0, 0).has_value());

    EXPECT_EQ(page.erase(0, 0, 0).error(), "No block to erase at given coordinates");
    ASSERT_TRUE(page.erase(1, 2, 1).ok());
    EXPECT_EQ(page.nnz(), 0u);
    EXPECT_FALSE(page.load(1, 2, 1).has_value());

    // 2^16 × 2^16 × 1 is 2^32 cells, more than the page accepts.
    EXPECT_EQ(ArrayPage::create(1u << 16, 1u << 16, 1).error(), "Page is too large");
}

TEST(ArrayPage, DeepEqualsComparesCountsAndCells) {
    // Two empty pages of the same shape compare equal; one stored cell, or a differing value in
    // it, breaks the equality.
    auto a = std::move(*ArrayPage::create(8, 8, 8));
    auto b = std::move(*ArrayPage::create(8, 8, 8));
    // Same cell count as 8 × 8 × 8 but another shape, so the same content at (1,1,1) still does
    // not compare equal.
    auto other_shape = std::move(*ArrayPage::create(16, 8, 4));
    EXPECT_TRUE(a->deep_equals(*b));
    ASSERT_TRUE(a->store(1, 1, 1, 3).ok());
    EXPECT_FALSE(a->deep_equals(*b));
    ASSERT_TRUE(b->store(1, 1, 1, 4).ok());
    EXPECT_FALSE(a->deep_equals(*b));  // same count, other content
    ASSERT_TRUE(b->store(1, 1, 1, 3).ok());
    EXPECT_TRUE(a->deep_equals(*b));
    ASSERT_TRUE(other_shape->store(1, 1, 1, 3).ok());
    EXPECT_FALSE(a->deep_equals(*other_shape));
}

// Bricks of 4 cells per axis: pages whose edges are no multiple of 4, cells
// on both sides of brick borders, rows emptied again. Each cell must keep
// its own value, and next_filled_z must agree with reading the row.
TEST(ArrayPage, BricksKeepCellsApartAndRowsSkipExactly) {
    struct Shape {
        std::uint32_t x, y, z;
    };
    for (Shape shape : {Shape{8, 8, 8}, Shape{5, 3, 6}, Shape{1, 1, 9}, Shape{16, 4, 2}}) {
        SCOPED_TRACE(std::to_string(shape.x) + "x" + std::to_string(shape.y) + "x" + std::to_string(shape.z));
        auto page = std::move(*ArrayPage::create(shape.x, shape.y, shape.z));
        // Nonzero values are distinct for x below 100 and y below 100, which covers every shape
        // here; the page stores value - 1.
        const auto value = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
            // About a third of the cells, with distinct ids.
            return (x * 7 + y * 3 + z) % 3 == 0 ? 1 + x + 100 * y + 10000 * z : 0;
        };
        std::uint64_t filled = 0;
        for (std::uint32_t x = 0; x < shape.x; ++x)
            for (std::uint32_t y = 0; y < shape.y; ++y)
                for (std::uint32_t z = 0; z < shape.z; ++z) {
                    if (value(x, y, z) == 0) continue;
                    ASSERT_TRUE(page->store(x, y, z, value(x, y, z) - 1).ok());
                    ++filled;
                }
        EXPECT_EQ(page->nnz(), filled);
        // Empty one row of every x plane again, leaving its brick in place.
        for (std::uint32_t x = 0; x < shape.x; ++x) {
            for (std::uint32_t z = 0; z < shape.z; ++z) {
                // Erasing row y = 0 in each plane empties those rows while other rows keep cells
                // in the same bricks.
                if (value(x, 0, z) != 0) {
                    ASSERT_TRUE(page->erase(x, 0, z).ok());
                }
            }
        }
        for (std::uint32_t x = 0; x < shape.x; ++x) {
            std::uint32_t in_plane = 0;
            for (std::uint32_t y = 0; y < shape.y; ++y) {
                std::vector<std::uint32_t> want, got;
                for (std::uint32_t z = 0; z < shape.z; ++z) {
                    const std::uint32_t v = y == 0 ? 0 : value(x, y, z);
                    ASSERT_EQ(page->cell(x, y, z), v) << x << " " << y << " " << z;
                    if (v != 0) want.push_back(z);
                }
                // next_filled_z returns the first filled z at or after the start, or shape.z when
                // none remains; the loop steps one past each hit.
                for (std::uint32_t z = 0; (z = page->next_filled_z(x, y, z, shape.z)) < shape.z; ++z)
                    got.push_back(z);
                EXPECT_EQ(got, want) << "row " << x << " " << y;
                in_plane += static_cast<std::uint32_t>(want.size());
            }
            // plane_filled must count the plane's remaining cells after the erasures.
            EXPECT_EQ(page->plane_filled(x), in_plane) << "plane " << x;
        }
    }
    auto page = std::move(*ArrayPage::create(8, 8, 8));
    // 0xFFFFFFFE is the largest accepted id, consistent with each cell holding id + 1.
    EXPECT_EQ(page->store(0, 0, 0, 0xFFFFFFFFu).error(), "Palette id is too large");
    EXPECT_TRUE(page->store(0, 0, 0, 0xFFFFFFFEu).ok());
    EXPECT_EQ(page->load(0, 0, 0), 0xFFFFFFFEu);
}

// iter_stored against the full walk filtered by written pages, in every
// order, over a box that is off the page grid and straddles zero.
TEST(StoredWalk, YieldsFullWalkRestrictedToWrittenPages) {
    // The box spans x -13..23, y -3..15 and z 5..33; its sizes give edge 8, so page borders cross
    // zero and the box's own edges.
    const Boundary box(-13, -3, 5, 37, 19, 29);
    auto s = PagedBlockStore::new_for_boundary(box);
    std::set<Key> pages;
    const BlockPosition writes[] = {{-13, -3, 5}, {23, 15, 33}, {-1, 0, 8},  {0, 0, 8},
                                    {7, -3, 33},  {-9, 12, 20}, {16, 4, 17}, {23, -3, 5}};
    for (BlockPosition p : writes) {
        ASSERT_TRUE(s.set_block_at(p, stone()).ok());
        pages.insert(key_of(s, p));
    }
    for (AxisOrder order : kAllOrders) {
        auto it = s.iter_stored(order);
        EXPECT_EQ(drain(*it), expected_stored(s, order, pages)) << "order " << int(order);
    }
}

// nth(n) must equal n + 1 calls of next and leave the walk where they would.
TEST(StoredWalk, NthMatchesRepeatedNext) {
    auto s = PagedBlockStore::new_for_boundary(Boundary(-10, -10, -10, 30, 20, 25));
    for (BlockPosition p : {BlockPosition{-10, -10, -10}, BlockPosition{5, 0, 3}, BlockPosition{19, 9, 14},
                            BlockPosition{-2, 9, -10}, BlockPosition{19, -10, 0}}) {
        ASSERT_TRUE(s.set_block_at(p, stone()).ok());
    }
    for (AxisOrder order : kAllOrders) {
        const std::vector<BlockPosition> all = drain(*s.iter_stored(order));
        ASSERT_FALSE(all.empty());
        // Each walk first advances by first calls, then skips by n; several n values reach the
        // last position, the end, and past it.
        for (std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{7}, all.size() / 3}) {
            for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{63},
                                  all.size() / 2, all.size() - 1, all.size(), all.size() + 5}) {
                auto it = s.iter_stored(order);
                for (std::size_t i = 0; i < first; ++i) ASSERT_TRUE(it->next().has_value());
                auto got = it->nth(n);
                const std::size_t target = first + n;
                if (target >= all.size()) {
                    EXPECT_FALSE(got.has_value());
                    EXPECT_FALSE(it->next().has_value());  // a skip past the end ends the walk
                    continue;
                }
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(*got, all[target]);
                std::vector<BlockPosition> rest = drain(*it);
                EXPECT_EQ(rest, std::vector<BlockPosition>(all.begin() + static_cast<std::ptrdiff_t>(target) + 1,
                                                           all.end()));
            }
        }
    }
}

TEST(StoredWalk, EmptyCases) {
    auto none = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 10, 10, 10));
    EXPECT_FALSE(none.iter_stored(AxisOrder::XYZ)->next().has_value());
    EXPECT_FALSE(none.iter_stored(AxisOrder::ZYX)->nth(0).has_value());

    // Pages written, then the box moved off them.
    auto moved = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 10, 10, 10));
    ASSERT_TRUE(moved.set_block_at({1, 1, 1}, stone()).ok());
    // Only the box moves; the page at the origin stays but lies outside the new box, and a box of
    // size 0 yields nothing.
    moved.set_boundary(Boundary(100, 0, 0, 10, 10, 10));
    EXPECT_FALSE(moved.iter_stored(AxisOrder::XYZ)->next().has_value());
    moved.set_boundary(Boundary(0, 0, 0, 0, 10, 10));
    EXPECT_FALSE(moved.iter_stored(AxisOrder::XYZ)->next().has_value());
}

// Walks are cheap to restart, but one started after a new page or a new box
// must see it.
TEST(StoredWalk, FollowsLaterPagesAndBoxes) {
    auto s = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, 32, 8, 8));
    ASSERT_TRUE(s.set_block_at({0, 0, 0}, stone()).ok());
    auto before = s.iter_stored(AxisOrder::XYZ);
    // Edge 8 gives 512 positions per page, so one written page yields 512 positions.
    EXPECT_EQ(drain(*s.iter_stored(AxisOrder::XYZ)).size(), 512u);
    ASSERT_TRUE(s.set_block_at({1, 1, 1}, stone()).ok());  // same page
    ASSERT_TRUE(s.set_block_at({31, 7, 7}, stone()).ok());  // a new one
    EXPECT_EQ(drain(*s.iter_stored(AxisOrder::XYZ)).size(), 1024u);
    EXPECT_EQ(drain(*before).size(), 512u);  // a walk already started keeps its pages
    s.set_boundary(Boundary(4, 0, 0, 28, 8, 8));
    const auto moved = drain(*s.iter_stored(AxisOrder::XYZ));
    // The new box x 4..31 keeps x 4..7 of page 0 (4 × 64 = 256 positions) and all of page 3 (512).
    ASSERT_EQ(moved.size(), 4u * 64 + 512);
    EXPECT_EQ(moved.front(), (BlockPosition{4, 0, 0}));
}

// A box whose end leaves the 32-bit range walks on through the wrapped
// coordinates; the stored walk must follow the same positions.
TEST(StoredWalk, FollowsBoxWalkAcrossTheWrap) {
    const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    // A box of size kMax gives an x edge of 4096; y and z sizes of 4 give 8.
    auto s = PagedBlockStore::new_for_boundary(Boundary(kMin, 0, 0, kMax, 4, 4));
    std::set<Key> pages;
    const auto put = [&](BlockPosition p) {
        ASSERT_TRUE(s.set_block_at(p, stone()).ok());
        pages.insert(key_of(s, p));
    };
    put({kMin, 0, 0});
    put({kMin + 9, 3, 3});
    s.set_boundary(Boundary(0, 0, 0, kMax, 4, 4));
    put({kMax - 2, 1, 1});
    // kMax - 4500 falls in page 524286 and kMax - 2 in page 524287, while kMin and kMin + 9 share
    // page -524288.
    put({kMax - 4500, 1, 1});
    ASSERT_EQ(s.page_edge(0), 4096u);
    // The box runs from kMax - 5000 for 10,000 positions, so its walk passes kMax and continues
    // from kMin, covering the written pages on both sides.
    s.set_boundary(Boundary(kMax - 5000, 0, 0, 10000, 4, 4));
    for (AxisOrder order : kAllOrders) {
        const auto expected = expected_stored(s, order, pages);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](auto& p) { return p.x < 0; }));
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](auto& p) { return p.x > 0; }));
        EXPECT_EQ(drain(*s.iter_stored(order)), expected) << "order " << int(order);
    }
}

// Ten blocks in the largest boxes the readers accept: memory and the walk's
// work follow the blocks, not the declared volume. The work is counted: each
// position that the stored walk yields is one step of it (a run between
// pages is one more), so it may yield no more than the written pages hold.
TEST(StoredWalk, HugeSparseBoxCostsFollowTheBlocks) {
    const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    for (std::int32_t size : {65535, kMax}) {
        auto s = PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, size, size, size));
        std::vector<BlockPosition> written;
        for (std::int32_t i = 0; i < 10; ++i) {
            const std::int32_t step = size / 10;
            // Positions are spread diagonally so that each of the ten writes can land in a
            // different page, with at most ten pages in all.
            BlockPosition p{size - 1 - i * step, (i * 7919) % size, i * step};
            ASSERT_TRUE(s.set_block_at(p, named("minecraft:b" + std::to_string(i))).ok());
            written.push_back(p);
        }
        const std::uint64_t page_volume = s.page_edge(0) * s.page_edge(1) * s.page_edge(2);
        EXPECT_LE(s.page_count(), 10u);
        EXPECT_LE(page_volume, std::uint64_t{1} << 18);

        // Stopped one past the bound, so a walk that strays into the volume
        // fails here instead of running for days.
        const std::uint64_t bound = s.page_count() * page_volume;
        std::uint64_t visited = 0;
        std::vector<BlockPosition> found;
        auto it = s.iter_stored(AxisOrder::XYZ);
        while (auto p = it->next()) {
            // The count is incremented before the check, so a stray walk stops at bound + 1 and
            // the assertion below reports it.
            if (++visited > bound) break;
            if (at(s, *p)) found.push_back(*p);
        }
        ASSERT_LE(visited, bound) << size;
        // Lexicographic x, y, z order is the XYZ walk order, with X changing slowest.
        std::vector<BlockPosition> sorted = written;
        std::sort(sorted.begin(), sorted.end(), [](const BlockPosition& a, const BlockPosition& b) {
            return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
        });
        EXPECT_EQ(found, sorted);

        std::size_t n = 0;
        auto blocks = s.iterate_blocks(AxisOrder::XYZ);
        while (blocks->next()) ++n;
        EXPECT_EQ(n, 10u);
    }
}

// iter_occupied against the stored walk filtered by filled cells, in every
// order, with resumption at every stored rank; cells filled then erased and
// a page emptied again must read as empty.
TEST(OccupiedWalk, YieldsStoredWalkRestrictedToFilledCells) {
    const std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* name;
        Boundary box;
        std::vector<BlockPosition> kept, erased;
    };
    const Case cases[] = {
        {"off the grid, around zero",
         Boundary(-13, -3, 5, 37, 19, 29),
         {{-13, -3, 5}, {23, 15, 33}, {-1, 0, 8}, {0, 0, 8}, {0, 0, 9}, {0, 1, 8}, {1, 0, 8}, {7, -3, 33},
          {16, 4, 17}, {23, -3, 5}},
         {{-9, 12, 20}, {0, 0, 10}, {16, 4, 18}}},
        {"across the wrap",
         Boundary(kMax - 20, 0, 0, 40, 3, 3),
         {{kMax - 20, 0, 0}, {kMax - 2, 2, 2}, {std::numeric_limits<std::int32_t>::min() + 3, 1, 0}},
         {{kMax - 1, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = PagedBlockStore::new_for_boundary(c.box);
        // Wrapped positions lie outside the box; write them through a box of their own.
        const auto write = [&](BlockPosition p, bool keep) {
            // A position outside the box is written through a temporary 1 × 1 × 1 box at it; the
            // original box is restored after each write.
            if (!s.contains(p)) s.set_boundary(Boundary(p.x, p.y, p.z, 1, 1, 1));
            ASSERT_TRUE(s.set_block_at(p, stone()).ok()) << p.x << " " << p.y << " " << p.z;
            if (!keep) {
                ASSERT_TRUE(s.remove_block_at(p).ok());
            }
            s.set_boundary(c.box);
        };
        for (BlockPosition p : c.kept) write(p, true);
        for (BlockPosition p : c.erased) write(p, false);
        for (AxisOrder order : kAllOrders) {
            SCOPED_TRACE("order " + std::to_string(int(order)));
            const std::vector<BlockPosition> stored = drain(*s.iter_stored(order));
            // Ranks of the kept positions within the stored walk; erased cells must not appear
            // among them.
            std::vector<std::size_t> filled;  // stored ranks of filled cells
            for (std::size_t i = 0; i < stored.size(); ++i) {
                if (std::find(c.kept.begin(), c.kept.end(), stored[i]) != c.kept.end()) filled.push_back(i);
            }
            ASSERT_EQ(filled.size(), c.kept.size());
            // Start ranks run through every stored rank and two past the end, where nothing is
            // left to yield.
            for (std::size_t from = 0; from <= stored.size() + 1; ++from) {
                auto it = s.iter_occupied(order, from);
                // iter_occupied(order, from) starts at stored rank from, so the first filled rank
                // at or after from is the first expected hit.
                auto f = std::lower_bound(filled.begin(), filled.end(), from);
                for (; f != filled.end(); ++f) {
                    auto p = it->next();
                    ASSERT_TRUE(p.has_value()) << "from " << from;
                    ASSERT_EQ(*p, stored[*f]) << "from " << from;
                    // stored_rank after a hit is the hit's rank plus one.
                    ASSERT_EQ(it->stored_rank(), *f + 1);
                    ASSERT_EQ(it->last_cell(), 1u);  // stone, the one palette entry
                }
                ASSERT_FALSE(it->next().has_value()) << "from " << from;
                // A finished walk reports a stored rank equal to the number of stored positions.
                EXPECT_EQ(it->stored_rank(), stored.size());
            }
        }
    }
}
