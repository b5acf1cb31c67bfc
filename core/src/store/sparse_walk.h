// Walks over the written pages of a paged store in any axis order: every
// position of those pages, or only their filled cells.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/boundary.h"
#include "store/paging.h"

namespace quarrix {

// A walk over the filled cells of a paged store that tells how far the
// walk over its stored pages has come, so a later walk can resume there.
class OccupiedWalk : public PositionIterator {
public:
    // Positions of iter_stored(order) before the next one this walk yields.
    virtual std::uint64_t stored_rank() const = 0;
    // The cell (palette id + 1) of the position that next last yielded, so
    // the caller need not look it up again.
    virtual std::uint32_t last_cell() const = 0;
};

// Offsets (from the box's minimum, by nesting level outer, middle, inner)
// covered by one stored page.
struct PageSpan {
    std::uint32_t lo[3];
    std::uint32_t hi[3];
    const ArrayPage* page;
};

struct Group {
    std::uint32_t lo, hi;    // offset range on this level
    std::size_t first, end;  // members: middle groups of an outer group, pages of a middle group
    std::uint64_t count;     // positions per coordinate of this level
};

// The stored pages of a box in one axis order. Pages are grouped by their
// outer offset range, then by their middle range; within an (outer, middle)
// group the pages' inner ranges are disjoint and sorted, so walking the
// groups in order yields the box's walk restricted to pages. Prefix counts
// let nth jump without visiting the skipped positions. Immutable once built,
// so the walks of one store version share it.
struct StoredIndex {
    StoredIndex(const Boundary& b, AxisOrder order, std::vector<PageSpan> spans);

    int axis[3];      // axis at each level
    int level_of[3];  // level of each axis
    std::int32_t min[3];
    std::vector<Group> outs, mids;
    std::vector<std::uint64_t> out_prefix, mid_prefix;
    std::vector<std::uint32_t> in_lo, in_hi;
    std::vector<std::uint64_t> in_prefix;
    std::vector<const ArrayPage*> in_page;
    std::uint64_t total = 0;
};

// Every position of the index's pages, in its order; nth skips in
// logarithmic time.
std::unique_ptr<PositionIterator> make_stored_walk(std::shared_ptr<const StoredIndex> index);
// The filled cells of the stored walk, starting after its first `from`
// positions. mask holds the page edges less one, per axis.
std::unique_ptr<OccupiedWalk> make_occupied_walk(std::shared_ptr<const StoredIndex> index,
                                                 const std::uint32_t mask[3], std::uint64_t from);

}  // namespace quarrix
