#include "store/paging.h"

#include <bit>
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
    constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    if (size_x > limit || size_y > limit || size_z > limit || size_x * size_y > limit ||
        size_x * size_y * size_z > limit) {
        return fail("Page is too large");
    }
    const std::uint64_t count = size_x * size_y * size_z;
    // calloc leaves untouched memory to the OS's zero pages, so a sparsely
    // written page costs little more than what is written.
    auto* cells = static_cast<std::uint64_t*>(std::calloc(count == 0 ? 1 : count, sizeof(std::uint64_t)));
    const std::uint64_t row_count = size_x * size_y;
    auto* rows = static_cast<std::uint32_t*>(std::calloc(row_count == 0 ? 1 : row_count, sizeof(std::uint32_t)));
    auto* planes = static_cast<std::uint32_t*>(std::calloc(size_x == 0 ? 1 : size_x, sizeof(std::uint32_t)));
    ArrayPage* made = nullptr;
    if (cells != nullptr && rows != nullptr && planes != nullptr)
        made = new (std::nothrow) ArrayPage(cells, rows, planes, size_x, size_y, size_z);
    if (made == nullptr) {
        std::free(cells);
        std::free(rows);
        std::free(planes);
        return fail("Not enough memory for a block page");
    }
    return std::unique_ptr<ArrayPage>(made);
}

ArrayPage::ArrayPage(std::uint64_t* cells, std::uint32_t* rows, std::uint32_t* planes, std::uint64_t sx,
                     std::uint64_t sy, std::uint64_t sz)
    : cells_(cells), rows_(rows), planes_(planes), size_{sx, sy, sz}, count_(sx * sy * sz) {
    pow2_ = std::has_single_bit(sy) && std::has_single_bit(sz);
    if (pow2_) {
        z_shift_ = static_cast<std::uint32_t>(std::countr_zero(sz));
        y_shift_ = static_cast<std::uint32_t>(std::countr_zero(sy));
    }
}

// Each coordinate must lie inside the page: a combined index alone would let
// (-1, 1, 0) alias (size_x - 1, 0, 0).
std::optional<std::size_t> ArrayPage::index_of(std::int32_t x, std::int32_t y, std::int32_t z) const {
    if (x < 0 || y < 0 || z < 0) return std::nullopt;
    const auto ux = static_cast<std::uint64_t>(x);
    const auto uy = static_cast<std::uint64_t>(y);
    const auto uz = static_cast<std::uint64_t>(z);
    if (ux >= size_[0] || uy >= size_[1] || uz >= size_[2]) return std::nullopt;
    return static_cast<std::size_t>(uz + size_[2] * (uy + size_[1] * ux));
}

std::optional<std::uint64_t> ArrayPage::load(std::int32_t x, std::int32_t y, std::int32_t z) const {
    const auto index = index_of(x, y, z);
    if (!index) return std::nullopt;
    const std::uint64_t c = cell(*index);
    if (c == 0) return std::nullopt;
    return c - 1;
}

Status ArrayPage::store(std::int32_t x, std::int32_t y, std::int32_t z, std::uint64_t id) {
    const auto index = index_of(x, y, z);
    if (!index) return out_of_bounds(x, y, z);
    // id + 1 of the largest id would read as empty; no palette gets that long.
    set_cell(*index, id + 1);
    return success();
}

Status ArrayPage::erase(std::int32_t x, std::int32_t y, std::int32_t z) {
    const auto index = index_of(x, y, z);
    if (!index) return out_of_bounds(x, y, z);
    if (cell(*index) == 0) return fail("No block to erase at given coordinates");
    set_cell(*index, 0);
    return success();
}

bool ArrayPage::deep_equals(const Page& other) const {
    if (nnz() != other.nnz()) return false;
    const auto* o = dynamic_cast<const ArrayPage*>(&other);
    if (o == nullptr) return Page::deep_equals(other);
    if (size_[0] != o->size_[0] || size_[1] != o->size_[1] || size_[2] != o->size_[2]) return false;
    for (std::uint64_t i = 0; i < count_; ++i) {
        if (cell(i) != o->cell(i)) return false;
    }
    return true;
}

}  // namespace quarrix
