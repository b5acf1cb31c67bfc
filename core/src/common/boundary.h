// Geometry of the block model: positions, boxes, axis orders and box walks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/block_state.h"

namespace quarrix {

struct BlockPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;

    bool operator==(const BlockPosition&) const = default;
    // Display form "(x, y, z)".
    std::string to_string() const;
    // Debug form "BlockPosition { x: .., y: .., z: .. }".
    std::string debug_string() const;
};

struct Block {
    StateRef state;
    BlockPosition position;
};

enum class AxisOrder : std::uint8_t { XYZ = 0, XZY = 1, YXZ = 2, YZX = 3, ZXY = 4, ZYX = 5 };

// Axis numbers 0 = x, 1 = y, 2 = z of an order, outer to inner.
struct AxisNesting {
    int outer, middle, inner;
};
AxisNesting axis_nesting(AxisOrder order);
// The order with the given byte value, or nothing when it is not 0..5.
std::optional<AxisOrder> axis_order_from_byte(std::uint8_t value);

// A walk over positions. `nth(n)` skips n positions and returns the next.
class PositionIterator {
public:
    virtual ~PositionIterator() = default;
    virtual std::optional<BlockPosition> next() = 0;
    virtual std::optional<BlockPosition> nth(std::uint64_t n) = 0;
};

class Region {
public:
    virtual ~Region() = default;
    virtual bool contains(const BlockPosition& p) const = 0;
    virtual std::unique_ptr<PositionIterator> iter(AxisOrder order) const = 0;
};

struct Boundary final : Region {
    std::int32_t min_x = 0, min_y = 0, min_z = 0;
    std::int32_t d_x = 0, d_y = 0, d_z = 0;

    Boundary() = default;
    Boundary(std::int32_t mx, std::int32_t my, std::int32_t mz, std::int32_t dx, std::int32_t dy,
             std::int32_t dz)
        : min_x(mx), min_y(my), min_z(mz), d_x(dx), d_y(dy), d_z(dz) {}
    Boundary(const Boundary&) = default;
    Boundary& operator=(const Boundary&) = default;
    bool operator==(const Boundary& o) const {
        return min_x == o.min_x && min_y == o.min_y && min_z == o.min_z && d_x == o.d_x &&
               d_y == o.d_y && d_z == o.d_z;
    }

    bool contains(const BlockPosition& p) const override;
    std::unique_ptr<PositionIterator> iter(AxisOrder order) const override;

    // False when any size is zero or less.
    bool has_positions() const { return d_x > 0 && d_y > 0 && d_z > 0; }
    // Number of positions; 0 for an empty box. Fits: at most (2^31-1)^3 < 2^93.
    unsigned __int128 volume() const;
    std::int32_t min(int axis) const { return axis == 0 ? min_x : axis == 1 ? min_y : min_z; }
    std::int32_t size(int axis) const { return axis == 0 ? d_x : axis == 1 ? d_y : d_z; }

    Boundary expand_to_include(const BlockPosition& p) const;
    // Debug form "Boundary { min_x: .., ..., d_z: .. }".
    std::string debug_string() const;
};

// Linear index of `p` in `b`, innermost axis fastest; signed 32-bit, wrapping.
std::int32_t axis_order_index(AxisOrder order, const BlockPosition& p, const Boundary& b);

// Walks a box by counting offsets from its minimum corner, so every walk
// ends, also for boxes whose last position leaves the 32-bit range.
class BoundaryIterator final : public PositionIterator {
public:
    BoundaryIterator(const Boundary& b, AxisOrder order);
    std::optional<BlockPosition> next() override;
    std::optional<BlockPosition> nth(std::uint64_t n) override;

private:
    BlockPosition at(const std::uint32_t off[3]) const;

    std::int32_t min_[3];   // by nesting level: outer, middle, inner
    std::uint32_t size_[3];
    std::uint32_t off_[3] = {0, 0, 0};
    int axis_[3];           // axis number at each nesting level
    std::int32_t BlockPosition::*field_[3];  // coordinate field at each level
    BlockPosition cur_;     // the position at off_
    bool done_;
};

}  // namespace quarrix
