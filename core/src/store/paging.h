// Pages of a paged block store: cells of palette id + 1 (0 = empty).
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

// The only page kind. Its cells lie in bricks of 4x4x4, each made on the
// first write into it, so a page written in scattered rows or planes costs
// the bricks it touches rather than its volume. Cells are 32 bits wide.
class ArrayPage final : public Page {
public:
    // A page without bricks; a message instead of an exception when memory
    // runs out or the cell count leaves the signed 32-bit range.
    static Result<std::unique_ptr<ArrayPage>> create(std::uint64_t size_x, std::uint64_t size_y,
                                                      std::uint64_t size_z);

    std::optional<std::uint64_t> load(std::int32_t x, std::int32_t y, std::int32_t z) const override;
    // Ids from 2^32 - 1 on do not fit a cell: "Palette id is too large".
    Status store(std::int32_t x, std::int32_t y, std::int32_t z, std::uint64_t id) override;
    Status erase(std::int32_t x, std::int32_t y, std::int32_t z) override;
    std::uint64_t nnz() const override { return nnz_; }
    bool deep_equals(const Page& other) const override;

    std::uint64_t size_x() const { return size_[0]; }
    std::uint64_t size_y() const { return size_[1]; }
    std::uint64_t size_z() const { return size_[2]; }
    std::uint64_t cell_count() const { return size_[0] * size_[1] * size_[2]; }

    // Raw access by local coordinates, which the caller keeps inside the
    // page: the cell holds palette id + 1, 0 when empty.
    std::uint32_t cell(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
        const std::uint32_t* b = brick(brick_of(x, y, z));
        return b == nullptr ? 0 : b[in_brick(x, y, z)];
    }
    // Makes the brick of a cell; false when memory runs out.
    bool ensure_brick(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return brick_for_write(brick_of(x, y, z)) != nullptr;
    }
    // False, with the page unchanged, when a filled value needs a new brick
    // and memory runs out.
    bool set_cell(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t value);
    // The first z in [z, end) whose cell at (x, y) is filled, or end; skips
    // empty bricks and empty brick columns without reading their cells.
    std::uint32_t next_filled_z(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t end) const;
    // Filled cells of the x plane at x.
    std::uint32_t plane_filled(std::uint32_t x) const { return planes_.get()[x]; }

private:
    static constexpr std::uint32_t kEdge = 4;
    static constexpr std::uint32_t kBrickCells = kEdge * kEdge * kEdge;
    // Bricks per allocation: 4 KiB, so a page with few bricks stays small.
    static constexpr std::uint32_t kSlabBricks = 16;

    struct FreeCells {
        void operator()(void* p) const { std::free(p); }
    };
    template <class T>
    using Buffer = std::unique_ptr<T, FreeCells>;

    ArrayPage(std::uint64_t sx, std::uint64_t sy, std::uint64_t sz);

    // Bricks run x fastest, then z, then y: the order in which Sponge data
    // fills a box, so its rows reach few distinct parts of the directory.
    std::uint32_t brick_of(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
        return x / kEdge + bricks_[0] * (z / kEdge + bricks_[2] * (y / kEdge));
    }
    // Inside a brick z runs fastest, as the readers' XYZ walks do.
    static std::uint32_t in_brick(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
        return z % kEdge + kEdge * (y % kEdge + kEdge * (x % kEdge));
    }
    // The 4-cell z row of (x, y) inside its brick, as a bit of row_bits_.
    static std::uint16_t row_bit(std::uint32_t x, std::uint32_t y) {
        return static_cast<std::uint16_t>(1u << (x % kEdge + kEdge * (y % kEdge)));
    }
    std::uint32_t column_of(std::uint32_t x, std::uint32_t y) const { return x / kEdge + bricks_[0] * (y / kEdge); }
    std::uint32_t* brick(std::uint32_t b) const {
        const std::uint32_t n = directory_.get()[b];
        if (n == 0) return nullptr;
        return slabs_[(n - 1) / kSlabBricks].get() + std::size_t{(n - 1) % kSlabBricks} * kBrickCells;
    }
    // The brick at b, made when absent; null when memory runs out.
    std::uint32_t* brick_for_write(std::uint32_t b);
    // Whether local coordinates name a cell of the page.
    bool inside(std::int32_t x, std::int32_t y, std::int32_t z) const;

    std::uint64_t size_[3];
    std::uint32_t bricks_[3];  // bricks per axis
    // Per brick: 0 when absent, else 1 + its number among the page's bricks.
    Buffer<std::uint32_t> directory_;
    // Per brick: which of its 16 z rows hold a filled cell.
    Buffer<std::uint16_t> row_bits_;
    // Filled cells per brick column (all bricks at one x, y brick index) and
    // per x plane.
    Buffer<std::uint32_t> columns_;
    Buffer<std::uint32_t> planes_;
    std::vector<Buffer<std::uint32_t>> slabs_;
    std::uint32_t brick_count_ = 0;
    std::uint64_t nnz_ = 0;
};

}  // namespace quarrix
