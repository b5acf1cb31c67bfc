/*
 * Tests Boundary, a box given by a corner and a signed size on each axis, and the walk over its
 * positions in each of the six axis orders. walk collects what an iterator's next() yields, so
 * each order can be checked against a hand-written list, against axis_order_index and against
 * nth(). Further tests cover empty and extreme boxes, where coordinates and indices wrap instead
 * of overflowing. They also cover the byte encoding of orders, containment, growing a box to
 * include a position, and the text forms.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "common/boundary.h"

using namespace quarrix;

namespace {

// An order's name lists the axes from outer to inner: XYZ moves z fastest and x slowest, as
// OrdersOfACube shows.
constexpr AxisOrder kOrders[] = {AxisOrder::XYZ, AxisOrder::XZY, AxisOrder::YXZ,
                                 AxisOrder::YZX, AxisOrder::ZXY, AxisOrder::ZYX};

using Positions = std::vector<BlockPosition>;

// The limit makes a walk that fails to end give a wrong list instead of hanging the test.
Positions walk(const Boundary& b, AxisOrder order, std::size_t limit = 1000) {
    Positions out;
    auto it = b.iter(order);
    while (out.size() < limit) {
        auto p = it->next();
        if (!p) break;
        out.push_back(*p);
    }
    return out;
}

}  // namespace

TEST(BoundaryWalk, OrdersOfACube) {
    const Boundary cube(0, 0, 0, 2, 2, 2);
    EXPECT_EQ(walk(cube, AxisOrder::XYZ),
              (Positions{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1},
                         {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}}));
    // For YZX the walk steps x first, then z, then y: Y outer, Z middle, X inner.
    EXPECT_EQ(walk(cube, AxisOrder::YZX),
              (Positions{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1},
                         {0, 1, 0}, {1, 1, 0}, {0, 1, 1}, {1, 1, 1}}));
}

TEST(BoundaryWalk, EveryOrderNestsItsAxesAndMatchesIndex) {
    // Distinct sizes and an offset corner, so a swapped axis shows.
    const Boundary b(-3, 5, 100, 2, 3, 4);
    for (AxisOrder order : kOrders) {
        const Positions ps = walk(b, order);
        // 2 · 3 · 4 = 24 positions, and position i in walk order must have index i, so the index
        // formula inverts the walk for every order.
        ASSERT_EQ(ps.size(), 24u) << int(order);
        for (std::size_t i = 0; i < ps.size(); ++i) {
            EXPECT_TRUE(b.contains(ps[i]));
            EXPECT_EQ(axis_order_index(order, ps[i], b), static_cast<std::int32_t>(i))
                << int(order) << " at " << ps[i].to_string();
        }
        const AxisNesting n = axis_nesting(order);
        // The inner axis moves first, the outer axis last.
        auto coord = [](const BlockPosition& p, int axis) {
            return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
        };
        EXPECT_NE(coord(ps[0], n.inner), coord(ps[1], n.inner)) << int(order);
        // per_outer is how many positions share one outer coordinate: with XYZ, 24 / 2 = 12, so
        // positions 0 and 11 share x and position 12 has the next x.
        const std::size_t per_outer = ps.size() / b.size(n.outer);
        EXPECT_EQ(coord(ps[0], n.outer), coord(ps[per_outer - 1], n.outer)) << int(order);
        EXPECT_NE(coord(ps[0], n.outer), coord(ps[per_outer], n.outer)) << int(order);
    }
}

TEST(BoundaryWalk, NthMatchesRepeatedNext) {
    const Boundary b(7, -2, 0, 3, 2, 4);
    for (AxisOrder order : kOrders) {
        const Positions all = walk(b, order);
        // k also runs one and two past the last index, where nth must answer nothing.
        for (std::uint64_t k = 0; k <= all.size() + 1; ++k) {
            auto it = b.iter(order);
            auto p = it->nth(k);
            if (k < all.size()) {
                ASSERT_TRUE(p.has_value()) << k;
                EXPECT_EQ(*p, all[k]) << int(order) << " k=" << k;
                // The walk goes on as if k + 1 next calls had been made.
                Positions rest;
                while (auto q = it->next()) rest.push_back(*q);
                EXPECT_EQ(rest, Positions(all.begin() + k + 1, all.end())) << int(order);
            } else {
                EXPECT_FALSE(p.has_value()) << k;
                EXPECT_FALSE(it->next().has_value()) << "a skip past the end ends the walk";
            }
        }
        // nth from the middle of a walk counts from the current position.
        auto it = b.iter(order);
        it->next();
        it->next();
        // After two next calls, nth(3) skips positions 2, 3 and 4 and returns position 5, while
        // nth(0) acts like next.
        EXPECT_EQ(it->nth(3), all[5]);
        EXPECT_EQ(it->nth(0), all[6]);
        EXPECT_EQ(it->next(), all[7]);
    }
}

// After the end, next and nth(0) keep answering nothing, so a finished iterator stays finished.
TEST(BoundaryWalk, SinglePositionAndEnd) {
    const Boundary one(4, -5, 6, 1, 1, 1);
    for (AxisOrder order : kOrders) {
        EXPECT_EQ(walk(one, order), (Positions{{4, -5, 6}}));
        EXPECT_EQ(one.iter(order)->nth(0), (BlockPosition{4, -5, 6}));
        auto it = one.iter(order);
        EXPECT_FALSE(it->nth(1).has_value());
        it = one.iter(order);
        it->next();
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(it->next().has_value());
            EXPECT_FALSE(it->nth(0).has_value());
        }
    }
}

// A size of zero or below on any axis, INT32_MIN included, means no positions at all, whatever the
// other sizes are.
TEST(BoundaryWalk, EmptyBoxes) {
    const Boundary cases[] = {
        {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 3, 3}, {0, 0, 0, 3, 0, 3},
        {0, 0, 0, 3, 3, 0}, {0, 0, 0, -1, 3, 3}, {0, 0, 0, 3, 3, INT32_MIN},
    };
    for (const auto& b : cases) {
        EXPECT_FALSE(b.has_positions()) << b.debug_string();
        EXPECT_EQ(b.volume(), 0u) << b.debug_string();
        for (AxisOrder order : kOrders) {
            EXPECT_FALSE(b.iter(order)->next().has_value()) << b.debug_string();
            EXPECT_FALSE(b.iter(order)->nth(0).has_value()) << b.debug_string();
        }
        for (BlockPosition p : {BlockPosition{0, 0, 0}, BlockPosition{1, 1, 1},
                                BlockPosition{-1, -1, -1}}) {
            EXPECT_FALSE(b.contains(p)) << b.debug_string();
        }
    }
}

TEST(BoundaryWalk, ExtremeBoxesEnd) {
    // Last positions beyond the 32-bit range, and a position count beyond
    // 64 bits: walks count positions, wrap the coordinates and always end.
    const Boundary wide(INT32_MAX - 1, 0, 0, 4, 1, 1);
    EXPECT_EQ(walk(wide, AxisOrder::XYZ),
              (Positions{{INT32_MAX - 1, 0, 0}, {INT32_MAX, 0, 0},
                         {INT32_MIN, 0, 0}, {INT32_MIN + 1, 0, 0}}));

    // The last position on every axis is exactly INT32_MAX: a normal box.
    const Boundary top(INT32_MAX - 1, INT32_MAX - 1, INT32_MAX - 1, 2, 2, 2);
    for (AxisOrder order : kOrders) {
        EXPECT_EQ(walk(top, order).size(), 8u);
        EXPECT_EQ(top.iter(order)->nth(7), (BlockPosition{INT32_MAX, INT32_MAX, INT32_MAX}));
    }

    // volume is compared with a 128-bit product because (2^31 − 1)^3 does not fit in 64 bits.
    const Boundary huge(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX);
    const unsigned __int128 m = INT32_MAX;
    EXPECT_TRUE(huge.volume() == m * m * m);
    for (AxisOrder order : kOrders) {
        auto it = huge.iter(order);
        EXPECT_EQ(it->next(), (BlockPosition{INT32_MIN, INT32_MIN, INT32_MIN}));
        // Index 1 + (2^64 - 1) = 2^64, past any 64-bit sum: with every size
        // m = 2^31 - 1 it decodes to offsets 4, 8, 4 (outer, middle, inner).
        const AxisNesting n = axis_nesting(order);
        // The arithmetic: 4·m² = 2^64 − 2^34 + 4, and the remaining 2^34 − 4 is 8·m + 4.
        std::int32_t want[3];
        want[n.outer] = INT32_MIN + 4;
        want[n.middle] = INT32_MIN + 8;
        want[n.inner] = INT32_MIN + 4;
        EXPECT_EQ(it->nth(UINT64_MAX), (BlockPosition{want[0], want[1], want[2]}));
        // The walk goes on from the skipped-to position, one step along the inner axis.
        want[n.inner] += 1;
        EXPECT_EQ(it->next(), (BlockPosition{want[0], want[1], want[2]}));
    }

    // The last position of a box whose walk wraps around the whole axis.
    const Boundary around(2, 0, 0, INT32_MAX, 1, 2);
    auto it = around.iter(AxisOrder::XYZ);
    // XYZ makes x outer and z inner with size 2, so index 2·INT32_MAX − 1 has x offset INT32_MAX −
    // 1 and z offset 1; x = 2 + INT32_MAX − 1 wraps to INT32_MIN.
    auto last = it->nth(2 * static_cast<std::uint64_t>(INT32_MAX) - 1);
    EXPECT_EQ(last, (BlockPosition{INT32_MIN + 0, 0, 1}));
    EXPECT_FALSE(it->next().has_value());
}

// The index is (outer offset · middle size + middle offset) · inner size + inner offset. For XYZ
// and (10, 21, 31) that is (0·3 + 1)·4 + 1 = 5; for YZX, with y outer, z middle and x inner, it is
// (1·4 + 1)·2 + 0 = 10.
TEST(BoundaryIndex, Formula) {
    const Boundary b(10, 20, 30, 2, 3, 4);
    EXPECT_EQ(axis_order_index(AxisOrder::XYZ, {10, 21, 31}, b), 5);
    EXPECT_EQ(axis_order_index(AxisOrder::YZX, {10, 21, 31}, b), 10);
    for (AxisOrder order : kOrders) {
        EXPECT_EQ(axis_order_index(order, {10, 20, 30}, b), 0);
        EXPECT_EQ(axis_order_index(order, {11, 22, 33}, b), 23);
    }
    // Outside the box the formula still applies, unchecked.
    EXPECT_EQ(axis_order_index(AxisOrder::XYZ, {9, 20, 30}, b), -12);
    EXPECT_EQ(axis_order_index(AxisOrder::XYZ, {12, 20, 30}, b), 24);
    EXPECT_EQ(axis_order_index(AxisOrder::XYZ, {10, 20, 34}, b), 4);
    // Wrapping instead of overflow.
    const Boundary big(INT32_MIN, 0, 0, 1, 65536, 65536);
    EXPECT_EQ(axis_order_index(AxisOrder::XYZ, {INT32_MAX, 0, 0}, big), 0);
    EXPECT_EQ(axis_order_index(AxisOrder::XYZ, {INT32_MIN, 32768, 0}, big), INT32_MIN);
}

// Each byte from 0 to 5 gives the order with that value, and any larger byte gives none.
TEST(BoundaryAxisOrder, FromByte) {
    for (std::uint8_t v = 0; v < 6; ++v) {
        auto o = axis_order_from_byte(v);
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(static_cast<std::uint8_t>(*o), v);
    }
    EXPECT_FALSE(axis_order_from_byte(6).has_value());
    EXPECT_FALSE(axis_order_from_byte(255).has_value());
    // Axes are numbered x 0, y 1, z 2, so ZXY nests z outside x outside y.
    EXPECT_EQ(axis_nesting(AxisOrder::ZXY).outer, 2);
    EXPECT_EQ(axis_nesting(AxisOrder::ZXY).middle, 0);
    EXPECT_EQ(axis_nesting(AxisOrder::ZXY).inner, 1);
}

// A position is inside when min ≤ p < min + d on every axis, so (1, 0, 5) is just past the box in
// x and (0, 0, 4) just below it in z.
TEST(BoundaryContains, EdgesAndWrapping) {
    const Boundary b(-1, 0, 5, 2, 3, 1);
    struct Case {
        BlockPosition p;
        bool in;
    };
    const Case cases[] = {
        {{-1, 0, 5}, true}, {{0, 2, 5}, true},  {{1, 0, 5}, false}, {{-2, 0, 5}, false},
        {{0, 3, 5}, false}, {{0, -1, 5}, false}, {{0, 0, 6}, false}, {{0, 0, 4}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(b.contains(c.p), c.in) << c.p.to_string();

    // min + d wraps: such a box contains nothing by this rule.
    const Boundary wraps(INT32_MAX, 0, 0, 2, 1, 1);
    EXPECT_FALSE(wraps.contains({INT32_MAX, 0, 0}));
    // Here min + d is exactly INT32_MAX, which does not wrap, so the box holds its one position.
    const Boundary top(INT32_MAX - 1, 0, 0, 1, 1, 1);
    EXPECT_TRUE(top.contains({INT32_MAX - 1, 0, 0}));
}

TEST(BoundaryExpand, Cases) {
    struct Case {
        Boundary box;
        BlockPosition p;
        Boundary expected;
    };
    // The cases fit the rule new min = min(min, p) and new end = max(min + d, p + 1) per axis, so
    // an empty box's corner still bounds the result: (−3, 2, 7) gives x from −3 up to 0, size 3.
    // Spanning INT32_MIN to INT32_MAX needs 2^32 positions, which wraps to size 0.
    const Case cases[] = {
        {{0, 0, 0, 2, 2, 2}, {1, 1, 1}, {0, 0, 0, 2, 2, 2}},
        {{0, 0, 0, 2, 2, 2}, {5, 0, 0}, {0, 0, 0, 6, 2, 2}},
        {{0, 0, 0, 2, 2, 2}, {-1, 0, 0}, {-1, 0, 0, 3, 2, 2}},
        {{0, 0, 0, 0, 0, 0}, {5, 5, 5}, {0, 0, 0, 6, 6, 6}},
        {{0, 0, 0, 0, 0, 0}, {-3, 2, 7}, {-3, 0, 0, 3, 3, 8}},
        {{0, 0, 0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1, 1, 1}},
        {{10, 10, 10, 1, 1, 1}, {-10, 20, 10}, {-10, 10, 10, 21, 11, 1}},
        // Wrapping size instead of overflow for a span of the whole range.
        {{INT32_MIN, 0, 0, 1, 1, 1}, {INT32_MAX, 0, 0}, {INT32_MIN, 0, 0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        // expand_to_include returns a new box and leaves the one it is called on unchanged.
        const Boundary before = c.box;
        EXPECT_EQ(c.box.expand_to_include(c.p), c.expected)
            << c.box.debug_string() << " + " << c.p.to_string() << " gave "
            << c.box.expand_to_include(c.p).debug_string();
        EXPECT_EQ(c.box, before);
    }
}

TEST(BoundaryText, Forms) {
    EXPECT_EQ((BlockPosition{-1, 0, 7}).to_string(), "(-1, 0, 7)");
    EXPECT_EQ((BlockPosition{-1, 0, 7}).debug_string(), "BlockPosition { x: -1, y: 0, z: 7 }");
    EXPECT_EQ((BlockPosition{INT32_MIN, INT32_MAX, 0}).to_string(),
              "(-2147483648, 2147483647, 0)");
    EXPECT_EQ(Boundary(1, -2, 3, 4, 5, -6).debug_string(),
              "Boundary { min_x: 1, min_y: -2, min_z: 3, d_x: 4, d_y: 5, d_z: -6 }");
}
