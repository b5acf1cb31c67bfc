/*
 * Implements the box geometry declared beside it: text forms, the six axis orders, linear indices,
 * containment, volume, growing a box to take in a position, and walking a box in a chosen order.
 * Coordinates and sizes are signed 32-bit, and sums that may leave that range wrap instead of
 * being undefined. BoundaryIterator keeps a minimum, size and offset for each nesting level and
 * derives positions from the offsets, so next() and nth() share that state and may be mixed on one
 * walk.
 */
#include "common/boundary.h"

#include <algorithm>

namespace quarrix {

namespace {

// Signed 32-bit wrapping arithmetic, done on unsigned values so that it is
// defined behaviour.
inline std::int32_t wadd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wsub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t wmul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

std::int32_t coord(const BlockPosition& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
}

}  // namespace

// ---- text forms ------------------------------------------------------------

std::string BlockPosition::to_string() const {
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + ")";
}

std::string BlockPosition::debug_string() const {
    return "BlockPosition { x: " + std::to_string(x) + ", y: " + std::to_string(y) +
           ", z: " + std::to_string(z) + " }";
}

std::string Boundary::debug_string() const {
    return "Boundary { min_x: " + std::to_string(min_x) + ", min_y: " + std::to_string(min_y) +
           ", min_z: " + std::to_string(min_z) + ", d_x: " + std::to_string(d_x) +
           ", d_y: " + std::to_string(d_y) + ", d_z: " + std::to_string(d_z) + " }";
}

// ---- axis orders -----------------------------------------------------------

AxisNesting axis_nesting(AxisOrder order) {
    switch (order) {
        case AxisOrder::XYZ: return {0, 1, 2};
        case AxisOrder::XZY: return {0, 2, 1};
        case AxisOrder::YXZ: return {1, 0, 2};
        case AxisOrder::YZX: return {1, 2, 0};
        case AxisOrder::ZXY: return {2, 0, 1};
        case AxisOrder::ZYX: return {2, 1, 0};
    }
    // Reached only for a value outside the six enumerators; such a value is treated as XYZ.
    return {0, 1, 2};
}

std::optional<AxisOrder> axis_order_from_byte(std::uint8_t value) {
    if (value > 5) return std::nullopt;
    return static_cast<AxisOrder>(value);
}

std::int32_t axis_order_index(AxisOrder order, const BlockPosition& p, const Boundary& b) {
    const AxisNesting n = axis_nesting(order);
    const std::int32_t r_outer = wsub(coord(p, n.outer), b.min(n.outer));
    const std::int32_t r_middle = wsub(coord(p, n.middle), b.min(n.middle));
    const std::int32_t r_inner = wsub(coord(p, n.inner), b.min(n.inner));
    // Horner form of (r_outer * size_middle + r_middle) * size_inner + r_inner. Example: XYZ, box
    // at (0,0,0) sized 2x3x4, p = (1,2,3): (1*3+2)*4+3 = 23, the last of 24 indices.
    return wadd(r_inner, wmul(b.size(n.inner), wadd(r_middle, wmul(b.size(n.middle), r_outer))));
}

// ---- boundary --------------------------------------------------------------

bool Boundary::contains(const BlockPosition& p) const {
    // Half-open on each axis, min <= coordinate < min + size, so a box with a zero size contains
    // nothing.
    return p.x >= min_x && p.x < wadd(min_x, d_x) && p.y >= min_y && p.y < wadd(min_y, d_y) &&
           p.z >= min_z && p.z < wadd(min_z, d_z);
}

std::unique_ptr<PositionIterator> Boundary::iter(AxisOrder order) const {
    return std::make_unique<BoundaryIterator>(*this, order);
}

unsigned __int128 Boundary::volume() const {
    // Past this check every size is positive, so the unsigned casts keep their values. d_x*d_y is
    // below 2^62 and fits 64 bits, and the product with d_z is taken in 128 bits. Example: 2x3x4
    // gives 24.
    if (!has_positions()) return 0;
    return static_cast<unsigned __int128>(static_cast<std::uint64_t>(d_x) *
                                          static_cast<std::uint64_t>(d_y)) *
           static_cast<std::uint64_t>(d_z);
}

Boundary Boundary::expand_to_include(const BlockPosition& p) const {
    if (contains(p)) return *this;
    Boundary out = *this;
    std::int32_t* mins[3] = {&out.min_x, &out.min_y, &out.min_z};
    std::int32_t* sizes[3] = {&out.d_x, &out.d_y, &out.d_z};
    for (int axis = 0; axis < 3; ++axis) {
        const std::int32_t c = coord(p, axis);
        const std::int32_t old_min = *mins[axis];
        const std::int32_t new_min = std::min(old_min, c);
        // last is the inclusive top coordinate. Example: min 2, size 3 gives last 4. A coordinate
        // of 7 gives size 7-2+1 = 6, and a coordinate of 0 gives min 0 and size 4-0+1 = 5. An
        // empty axis (size 0, min 0) grows from its old min, so reaching 5 gives size 6.
        const std::int32_t last = wsub(wadd(old_min, *sizes[axis]), 1);
        const std::int32_t new_last = std::max(last, c);
        *mins[axis] = new_min;
        *sizes[axis] = wadd(wsub(new_last, new_min), 1);
    }
    return out;
}

// ---- walking a box ---------------------------------------------------------

BoundaryIterator::BoundaryIterator(const Boundary& b, AxisOrder order) {
    const AxisNesting n = axis_nesting(order);
    axis_[0] = n.outer;
    axis_[1] = n.middle;
    axis_[2] = n.inner;
    // An empty box starts done with all sizes 0, so a negative size is never read as a huge
    // unsigned count.
    done_ = !b.has_positions();
    for (int level = 0; level < 3; ++level) {
        min_[level] = b.min(axis_[level]);
        size_[level] = done_ ? 0 : static_cast<std::uint32_t>(b.size(axis_[level]));
        // Member pointers let at() and next() write a level's coordinate without choosing the axis
        // again at each step.
        field_[level] = axis_[level] == 0 ? &BlockPosition::x : axis_[level] == 1 ? &BlockPosition::y : &BlockPosition::z;
    }
    cur_ = at(off_);
}

BlockPosition BoundaryIterator::at(const std::uint32_t off[3]) const {
    BlockPosition p;
    for (int level = 0; level < 3; ++level) {
        // Unsigned addition wraps, so a box whose top passes the 32-bit maximum yields wrapped
        // coordinates.
        p.*field_[level] = static_cast<std::int32_t>(static_cast<std::uint32_t>(min_[level]) + off[level]);
    }
    return p;
}

std::optional<BlockPosition> BoundaryIterator::next() {
    if (done_) return std::nullopt;
    const BlockPosition result = cur_;
    // Step the innermost level that still has room; reset the ones inside it.
    // The current position is kept up to date field by field, so the common
    // step is one compare and one add.
    for (int level = 2; level >= 0; --level) {
        if (off_[level] + 1 < size_[level]) {
            ++off_[level];
            cur_.*field_[level] = static_cast<std::int32_t>(static_cast<std::uint32_t>(cur_.*field_[level]) + 1u);
            return result;
        }
        off_[level] = 0;
        cur_.*field_[level] = min_[level];
    }
    // Every level was reset, so the returned position was the last one; done_ stops any further
    // output.
    done_ = true;
    return result;
}

std::optional<BlockPosition> BoundaryIterator::nth(std::uint64_t n) {
    if (done_) return std::nullopt;
    using u128 = unsigned __int128;
    // Sizes are below 2^31, so a two-axis stride fits 64 bits and the total
    // and any target fit 128 bits.
    const std::uint64_t s_middle = size_[2];
    const std::uint64_t s_outer = static_cast<std::uint64_t>(size_[1]) * size_[2];
    const u128 total = static_cast<u128>(size_[0]) * s_outer;
    // The walk index of the current offsets plus n. Example: a fresh 2x3x4 walk with nth(5) gives
    // target 5, which decodes to offsets (0,1,1), the sixth position; the walk then stands at
    // (0,1,2).
    const u128 target = static_cast<u128>(n) + static_cast<u128>(off_[0]) * s_outer +
                        static_cast<u128>(off_[1]) * s_middle + off_[2];
    if (target >= total) {
        done_ = true;
        return std::nullopt;
    }
    const auto decode = [&](u128 t, std::uint32_t out[3]) {
        out[0] = static_cast<std::uint32_t>(t / s_outer);
        const std::uint64_t rem = static_cast<std::uint64_t>(t % s_outer);
        out[1] = static_cast<std::uint32_t>(rem / s_middle);
        out[2] = static_cast<std::uint32_t>(rem % s_middle);
    };
    std::uint32_t found[3];
    decode(target, found);
    // The iterator moves to the position after the one returned, so a following next() continues
    // from there.
    if (target + 1 < total) {
        decode(target + 1, off_);
        cur_ = at(off_);
    } else {
        done_ = true;
    }
    return at(found);
}

}  // namespace quarrix
