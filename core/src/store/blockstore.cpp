/*
 * Provides the BlockStore defaults shared by implementations. These are a ranged bulk insert built
 * on set_block_at, block iteration that walks the region's positions and filters them through
 * block_at, and a boundary check that refuses outside positions. StoreBlockIterator holds a
 * reference to the store, so the store must outlive every iterator built from it.
 */
#include "store/blockstore.h"

#include <algorithm>

namespace quarrix {

namespace {

constexpr const char* kNotResizable = "Position out of bounds and store is not resizable";

// Walks the stored positions, then looks each up; skips empty cells and air.
class StoreBlockIterator final : public BlockIterator {
public:
    StoreBlockIterator(const BlockStore& store, std::unique_ptr<PositionIterator> positions)
        : store_(store), positions_(std::move(positions)) {}

    std::optional<std::pair<BlockPosition, StateRef>> next() override {
        while (auto p = positions_->next()) {
            auto found = store_.block_at(*p);
            // A failed lookup is skipped like an empty cell, so errors never end the walk early.
            if (!found.ok() || !found->has_value()) continue;
            const StateRef& state = **found;
            // Air is stored but not yielded, which matches the promise of BlockIterator.
            if (state->is_air()) continue;
            return std::make_pair(*p, state);
        }
        return std::nullopt;
    }

private:
    const BlockStore& store_;
    std::unique_ptr<PositionIterator> positions_;
};

}  // namespace

Status BlockStore::insert(const std::vector<Block>& blocks, std::size_t start, std::size_t count) {
    // The range is clamped to the vector. With 10 blocks, start 8 and count 5 give end 10; a start
    // at or past the end inserts nothing.
    const std::size_t end = start >= blocks.size() ? start : start + std::min(count, blocks.size() - start);
    for (std::size_t i = start; i < end; ++i) {
        auto stored = set_block_at(blocks[i].position, blocks[i].state);
        // The first failure stops the loop; blocks already set stay stored.
        if (!stored) return stored;
    }
    return success();
}

std::unique_ptr<BlockIterator> BlockStore::iterate_blocks(AxisOrder order) const {
    // The walk order comes from Region's iter, and only the non-air states are kept.
    return blocks_along(*this, iter(order));
}

Status BlockStore::_expand_or_throw(const BlockPosition& p) {
    // This default grows nothing: any position outside boundary() fails with kNotResizable.
    if (boundary().contains(p)) return success();
    return fail(kNotResizable);
}

std::unique_ptr<BlockIterator> blocks_along(const BlockStore& store, std::unique_ptr<PositionIterator> positions) {
    return std::make_unique<StoreBlockIterator>(store, std::move(positions));
}

}  // namespace quarrix
