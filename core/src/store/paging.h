// Pages of a paged block store: dense cells of palette id + 1 (0 = empty).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"

namespace quarrix {

class Page {
public:
    virtual ~Page() = default;
    virtual std::optional<std::uint64_t> load(std::int32_t x, std::int32_t y, std::int32_t z) const = 0;
    virtual Status store(std::int32_t x, std::int32_t y, std::int32_t z, std::uint64_t id) = 0;
    virtual Status erase(std::int32_t x, std::int32_t y, std::int32_t z) = 0;
    virtual std::uint64_t nnz() const = 0;
    virtual bool deep_equals(const Page& other) const;
};

// The only page kind: one cell per local position. Local z runs fastest, then
// y, then x: the readers walk boxes in XYZ, which then reads memory in order,
// and the YZX fills revisit each cache line within one x row.
class ArrayPage final : public Page {
public:
    // A zero-filled page; a message instead of an exception when memory runs
    // out or the cell count leaves the signed 32-bit range.
    static Result<std::unique_ptr<ArrayPage>> create(std::uint64_t size_x, std::uint64_t size_y,
                                                      std::uint64_t size_z);

    std::optional<std::uint64_t> load(std::int32_t x, std::int32_t y, std::int32_t z) const override;
    Status store(std::int32_t x, std::int32_t y, std::int32_t z, std::uint64_t id) override;
    Status erase(std::int32_t x, std::int32_t y, std::int32_t z) override;
    std::uint64_t nnz() const override { return nnz_; }
    bool deep_equals(const Page& other) const override;

    std::uint64_t size_x() const { return size_[0]; }
    std::uint64_t size_y() const { return size_[1]; }
    std::uint64_t size_z() const { return size_[2]; }
    std::uint64_t cell_count() const { return count_; }

    // Raw cell access by index for the store, which computes valid indexes
    // with shifts: the cell holds palette id + 1, 0 when empty.
    std::uint64_t cell(std::size_t index) const { return cells_.get()[index]; }
    void set_cell(std::size_t index, std::uint64_t value) {
        std::uint64_t& c = cells_.get()[index];
        if (c == 0 && value != 0) count_filled(index, 1);
        if (c != 0 && value == 0) count_filled(index, std::uint32_t(-1));
        c = value;
    }
    // Filled cells of the z row at (x, y) (row = x * size_y + y) and of the
    // x plane at x: a walk over the filled cells skips empty stretches
    // without reading them.
    std::uint32_t row_filled(std::size_t row) const { return rows_.get()[row]; }
    std::uint32_t plane_filled(std::size_t x) const { return planes_.get()[x]; }

private:
    struct FreeCells {
        void operator()(void* p) const { std::free(p); }
    };
    ArrayPage(std::uint64_t* cells, std::uint32_t* rows, std::uint32_t* planes, std::uint64_t sx,
              std::uint64_t sy, std::uint64_t sz);
    // Adds delta (1 or -1 as unsigned) to the counts of the cell's row and plane.
    void count_filled(std::size_t index, std::uint32_t delta) {
        nnz_ += delta == 1 ? 1 : std::uint64_t(-1);
        const std::size_t row = pow2_ ? index >> z_shift_ : index / size_[2];
        rows_.get()[row] += delta;
        const std::size_t x = pow2_ ? row >> y_shift_ : row / size_[1];
        planes_.get()[x] += delta;
    }
    // Index of a local position, or nothing when it lies outside the page.
    std::optional<std::size_t> index_of(std::int32_t x, std::int32_t y, std::int32_t z) const;

    std::unique_ptr<std::uint64_t, FreeCells> cells_;
    std::unique_ptr<std::uint32_t, FreeCells> rows_;
    std::unique_ptr<std::uint32_t, FreeCells> planes_;
    std::uint64_t size_[3];
    std::uint64_t count_;
    std::uint64_t nnz_ = 0;
    bool pow2_ = false;
    std::uint32_t z_shift_ = 0, y_shift_ = 0;
};

}  // namespace quarrix
