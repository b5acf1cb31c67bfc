// The block store interface: random access to the blocks of one box.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/block_state.h"
#include "common/boundary.h"
#include "common/result.h"

namespace quarrix {

// Yields (position, state) for stored, non-air states.
class BlockIterator {
public:
    virtual ~BlockIterator() = default;
    virtual std::optional<std::pair<BlockPosition, StateRef>> next() = 0;
};

class BlockStore : public Region {
public:
    // contains, iter come from Region.
    // Nothing when the position holds no state.
    virtual Result<std::optional<StateRef>> block_at(const BlockPosition& p) const = 0;
    virtual Status set_block_at(const BlockPosition& p, StateRef state) = 0;
    virtual Status remove_block_at(const BlockPosition& p) = 0;
    virtual const Boundary& boundary() const = 0;
    virtual void set_boundary(const Boundary& b) = 0;
    virtual bool resizable() const = 0;
    // Shared default forms.
    virtual Status insert(const std::vector<Block>& blocks, std::size_t start, std::size_t count);
    virtual std::unique_ptr<BlockIterator> iterate_blocks(AxisOrder order) const;
    virtual Status _expand_or_throw(const BlockPosition& p);
};

// The stored non-air states of a store at the positions of a walk, in its order.
std::unique_ptr<BlockIterator> blocks_along(const BlockStore& store, std::unique_ptr<PositionIterator> positions);

}  // namespace quarrix
