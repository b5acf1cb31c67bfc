// The paged store: a palette of shared states and, per page of the box, a
// dense array of palette ids, made on the first write into it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "store/blockstore.h"
#include "store/paging.h"
#include "store/sparse_walk.h"

namespace quarrix {

class PagedBlockStore final : public BlockStore {
public:
    static PagedBlockStore new_for_boundary(const Boundary& b);
    static PagedBlockStore new_for_fixed_boundary(const Boundary& b);

    bool contains(const BlockPosition& p) const override;
    std::unique_ptr<PositionIterator> iter(AxisOrder order) const override;
    Result<std::optional<StateRef>> block_at(const BlockPosition& p) const override;
    Status set_block_at(const BlockPosition& p, StateRef state) override;
    Status remove_block_at(const BlockPosition& p) override;
    const Boundary& boundary() const override { return boundary_; }
    void set_boundary(const Boundary& b) override;
    bool resizable() const override { return false; }

    // The positions of iter(order) that lie in pages ever written, in the same
    // order; costs follow the stored pages, not the box's volume.
    std::unique_ptr<PositionIterator> iter_stored(AxisOrder order) const;
    // The positions of iter_stored(order) whose cell is filled, in the same
    // order, starting after its first `from_stored_rank` positions; costs
    // follow the filled cells and the pages, not the pages' volume.
    std::unique_ptr<OccupiedWalk> iter_occupied(AxisOrder order, std::uint64_t from_stored_rank = 0) const;

    const std::vector<StateRef>& palette() const { return palette_; }
    std::size_t page_count() const { return pages_.size(); }
    // Page edge on axis 0 = x, 1 = y, 2 = z: a power of two.
    std::uint64_t page_edge(int axis) const { return page_size_[axis]; }

    PagedBlockStore(PagedBlockStore&& other) noexcept;
    PagedBlockStore& operator=(PagedBlockStore&& other) noexcept;

    // For stores that keep their own numbering of the palette: the cell at a
    // position inside the box (palette id + 1, 0 when empty), and writing an
    // id that the palette already has. set_id_at fails as set_block_at does.
    // A plain number, not an optional: lookups run once per position.
    std::uint32_t cell_at(const BlockPosition& p) const;
    Status set_id_at(const BlockPosition& p, std::uint64_t id);

    // Walks iter_stored instead of every position of the box; yields the
    // same pairs in the same order as the shared default form.
    std::unique_ptr<BlockIterator> iterate_blocks(AxisOrder order) const override;

private:
    explicit PagedBlockStore(const Boundary& b);

    // Page indexes on the three axes; any triple of 32-bit indexes is its own
    // key, so pages of far-apart corners never collide.
    struct PageKey {
        std::int32_t x, y, z;
        bool operator==(const PageKey&) const = default;
    };
    struct PageKeyHash {
        std::size_t operator()(const PageKey& k) const noexcept;
    };

    PageKey key_of(const BlockPosition& p) const {
        return PageKey{p.x >> shift_[0], p.y >> shift_[1], p.z >> shift_[2]};
    }
    // The coordinate of a position inside its page on axis 0 = x, 1 = y, 2 = z.
    std::uint32_t local(const BlockPosition& p, int axis) const {
        const std::int32_t c = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
        return static_cast<std::uint32_t>(c) & mask_[axis];
    }
    // The page of a position, or null when it was never written; the last
    // answer is kept, since consecutive accesses mostly share a page.
    ArrayPage* find_page(const BlockPosition& p) const {
        const PageKey key = key_of(p);
        if (cache_valid_ && key == cached_key_) return cached_page_;
        return find_page_slow(key);
    }
    ArrayPage* find_page_slow(const PageKey& key) const;
    // The page of a position, made when absent (`created` tells).
    Result<ArrayPage*> page_for_write(const BlockPosition& p, bool& created);
    // Forgets a page that the failing write made.
    void drop_new_page(const BlockPosition& p, bool created);
    // The palette id of a state, filing it when new.
    Result<std::uint64_t> id_of(const StateRef& state);

    std::vector<StateRef> palette_;
    std::unordered_map<PageKey, std::unique_ptr<ArrayPage>, PageKeyHash> pages_;
    std::unordered_map<StateRef, std::uint64_t, StateRefHash, StateRefEq> state_ids_;
    std::uint64_t page_size_[3];
    Boundary boundary_;
    std::uint32_t shift_[3];
    std::uint32_t mask_[3];
    bool fixed_ = true;

    mutable PageKey cached_key_{0, 0, 0};
    mutable ArrayPage* cached_page_ = nullptr;
    mutable bool cache_valid_ = false;
    // Recently stored states by handle address, to skip the content hash on
    // repeats. Handles are held, not just addresses, so an address cannot be
    // reused by another state while cached.
    struct StateSlot {
        StateRef state;
        std::uint64_t id = 0;
    };
    static constexpr std::size_t kStateSlots = 16;
    StateSlot state_cache_[kStateSlots];

    std::shared_ptr<const StoredIndex> build_stored_index(AxisOrder order) const;
    const std::shared_ptr<const StoredIndex>& stored_index(AxisOrder order) const;
    void drop_stored_index();
    // Per axis order; dropped when a page is made or the boundary changes.
    mutable std::shared_ptr<const StoredIndex> stored_index_[6];
};

}  // namespace quarrix
