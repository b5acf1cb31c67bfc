/*
 * Implements ArrayPage, a page of 32-bit cells (palette id + 1, 0 for empty) split into bricks of
 * 4 cells on each edge that exist only once written. A directory maps each brick to its 1-based
 * slot in calloc'd slabs. set_cell keeps up to date a count per brick column, a count per x plane,
 * a bit per z-row in each brick and the total of filled cells, which next_filled_z uses to skip
 * empty stretches. load, store and erase are the bounds-checked, signed-coordinate forms of cell
 * and set_cell.
 */
#include "store/paging.h"

#include <new>
#include <limits>
#include <string>

namespace quarrix {

namespace {

Failure out_of_bounds(std::int32_t x, std::int32_t y, std::int32_t z) {
    return fail("Out of bounds: (" + std::to_string(x) + ", " + std::to_string(y) + ", " +
                std::to_string(z) + ")");
}

}  // namespace

// Without a view of the cells, a page of an unknown kind equals only itself.
bool Page::deep_equals(const Page& other) const {
    return this == &other;
}

Result<std::unique_ptr<ArrayPage>> ArrayPage::create(std::uint64_t size_x, std::uint64_t size_y,
                                                     std::uint64_t size_z) {
    // Caps each edge and the cell total at the largest int32, so any index within the page fits.
    constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    if (size_x > limit || size_y > limit || size_z > limit || size_x * size_y > limit ||
        size_x * size_y * size_z > limit) {
        return fail("Page is too large");
    }
    auto* made = new (std::nothrow) ArrayPage(size_x, size_y, size_z);
    // Nothrow new and calloc report failure as null rather than by throwing, so the page and each
    // of its arrays are checked.
    if (made == nullptr || !made->directory_ || !made->row_bits_ || !made->columns_ || !made->planes_) {
        delete made;
        return fail("Not enough memory for a block page");
    }
    return std::unique_ptr<ArrayPage>(made);
}

namespace {

// calloc leaves untouched memory to the OS's zero pages, so the parts of a
// directory or a count array that are never written cost nothing.
template <class T>
T* zeroed(std::uint64_t count) {
    // A zero count still asks for one element, so null means only that the allocation failed.
    return static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
}

// Bricks per edge, rounding up: an edge of 10 needs 3.
std::uint32_t bricks_along(std::uint64_t size) { return static_cast<std::uint32_t>((size + 3) / 4); }

}  // namespace

ArrayPage::ArrayPage(std::uint64_t sx, std::uint64_t sy, std::uint64_t sz)
    : size_{sx, sy, sz}, bricks_{bricks_along(sx), bricks_along(sy), bricks_along(sz)} {
    // directory_ and row_bits_ get one entry per brick, columns_ one per pair of brick x and brick
    // y, and planes_ one per x.
    const std::uint64_t brick_total = std::uint64_t{bricks_[0]} * bricks_[1] * bricks_[2];
    directory_.reset(zeroed<std::uint32_t>(brick_total));
    row_bits_.reset(zeroed<std::uint16_t>(brick_total));
    columns_.reset(zeroed<std::uint32_t>(std::uint64_t{bricks_[0]} * bricks_[1]));
    planes_.reset(zeroed<std::uint32_t>(sx));
}

std::uint32_t* ArrayPage::brick_for_write(std::uint32_t b) {
    if (std::uint32_t* found = brick(b)) return found;
    // A new slab comes every kSlabBricks bricks, including the first. Reserving first means
    // emplace_back cannot throw once the slab has been allocated.
    if (brick_count_ % kSlabBricks == 0) {
        try {
            slabs_.reserve(slabs_.size() + 1);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        auto* slab = zeroed<std::uint32_t>(std::uint64_t{kSlabBricks} * kBrickCells);
        if (slab == nullptr) return nullptr;
        slabs_.emplace_back(slab);
    }
    // Directory entries are 1-based brick ordinals, with 0 marking a brick never made; bricks are
    // not given back.
    directory_.get()[b] = ++brick_count_;
    return brick(b);
}

bool ArrayPage::set_cell(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t value) {
    const std::uint32_t b = brick_of(x, y, z);
    // Clearing never makes a brick: a missing brick already reads as empty, so that case returns
    // true. Only a failed allocation for a nonzero value returns false.
    std::uint32_t* cells = value == 0 ? brick(b) : brick_for_write(b);
    if (cells == nullptr) return value == 0;
    std::uint32_t& c = cells[in_brick(x, y, z)];
    const bool was_filled = c != 0;
    c = value;
    // Counters change only when a cell turns filled or empty; replacing one id with another stops
    // here.
    if (was_filled == (value != 0)) return true;
    // Unsigned wrap: adding uint32 -1 subtracts one.
    const std::uint32_t delta = value != 0 ? 1 : std::uint32_t(-1);
    nnz_ += value != 0 ? 1 : std::uint64_t(-1);
    columns_.get()[column_of(x, y)] += delta;
    planes_.get()[x] += delta;
    std::uint16_t& bits = row_bits_.get()[b];
    if (value != 0) {
        bits |= row_bit(x, y);
    } else {
        // The row's bit is cleared only when all 4 cells along z in this brick row are empty.
        const std::uint32_t* row = cells + in_brick(x, y, 0);
        if ((row[0] | row[1] | row[2] | row[3]) == 0) bits &= static_cast<std::uint16_t>(~row_bit(x, y));
    }
    return true;
}

// Returns the first filled z in [z, end) of column (x, y), or end if there is none. With 4-cell
// bricks, z = 5 and end = 14 scans 5 to 7, then 8 to 11, then 12 and 13, skipping any brick whose
// row bit is clear.
std::uint32_t ArrayPage::next_filled_z(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t end) const {
    // A zero count for the brick column means there is nothing to find.
    if (z >= end || columns_.get()[column_of(x, y)] == 0) return end;
    const std::uint16_t bit = row_bit(x, y);
    const std::uint32_t step = bricks_[0];
    std::uint32_t b = brick_of(x, y, z);
    const std::uint32_t row = in_brick(x, y, 0);
    while (z < end) {
        const std::uint32_t brick_end = (z / kEdge + 1) * kEdge;
        if ((row_bits_.get()[b] & bit) != 0) {
            const std::uint32_t* cells = brick(b) + row;
            for (std::uint32_t stop = brick_end < end ? brick_end : end; z < stop; ++z) {
                if (cells[z % kEdge] != 0) return z;
            }
        }
        z = brick_end;
        // The next brick along z lies bricks_[0] directory entries further on.
        b += step;
    }
    return end;
}

// Negative coordinates fail before the unsigned comparison.
bool ArrayPage::inside(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return x >= 0 && y >= 0 && z >= 0 && static_cast<std::uint64_t>(x) < size_[0] &&
           static_cast<std::uint64_t>(y) < size_[1] && static_cast<std::uint64_t>(z) < size_[2];
}

std::optional<std::uint64_t> ArrayPage::load(std::int32_t x, std::int32_t y, std::int32_t z) const {
    if (!inside(x, y, z)) return std::nullopt;
    const std::uint32_t c = cell(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                 static_cast<std::uint32_t>(z));
    if (c == 0) return std::nullopt;
    return c - 1;
}

Status ArrayPage::store(std::int32_t x, std::int32_t y, std::int32_t z, std::uint64_t id) {
    if (!inside(x, y, z)) return out_of_bounds(x, y, z);
    // id + 1 must fit in the 32-bit cell.
    if (id >= std::numeric_limits<std::uint32_t>::max()) return fail("Palette id is too large");
    const auto ux = static_cast<std::uint32_t>(x);
    const auto uy = static_cast<std::uint32_t>(y);
    const auto uz = static_cast<std::uint32_t>(z);
    if (!set_cell(ux, uy, uz, static_cast<std::uint32_t>(id + 1))) return fail("Not enough memory for a block page");
    return success();
}

Status ArrayPage::erase(std::int32_t x, std::int32_t y, std::int32_t z) {
    if (!inside(x, y, z)) return out_of_bounds(x, y, z);
    const auto ux = static_cast<std::uint32_t>(x);
    const auto uy = static_cast<std::uint32_t>(y);
    const auto uz = static_cast<std::uint32_t>(z);
    // Erasing an empty cell is an error, not a no-op.
    if (cell(ux, uy, uz) == 0) return fail("No block to erase at given coordinates");
    set_cell(ux, uy, uz, 0);
    return success();
}

bool ArrayPage::deep_equals(const Page& other) const {
    // The filled-cell count is a cheap first test.
    if (nnz() != other.nnz()) return false;
    const auto* o = dynamic_cast<const ArrayPage*>(&other);
    // A page of another kind falls back to identity.
    if (o == nullptr) return Page::deep_equals(other);
    if (size_[0] != o->size_[0] || size_[1] != o->size_[1] || size_[2] != o->size_[2]) return false;
    for (std::uint32_t x = 0; x < size_[0]; ++x) {
        for (std::uint32_t y = 0; y < size_[1]; ++y) {
            for (std::uint32_t z = 0; z < size_[2]; ++z) {
                // Compares raw palette ids, not the states they stand for.
                if (cell(x, y, z) != o->cell(x, y, z)) return false;
            }
        }
    }
    return true;
}

}  // namespace quarrix
