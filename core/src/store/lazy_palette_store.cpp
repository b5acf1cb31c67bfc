/*
 * Records blocks under numbers whose meaning is not yet known, and answers lookups once
 * set_actual_palette supplies a map from number to state. A PagedBlockStore holds the cells, with
 * one placeholder "unknown" state per number in its palette. set_unknown_block files the
 * placeholder on a number's first use and afterwards writes the inner palette id directly.
 * known_id (number to id) and numbers_ (id to number) translate in both directions. Reads turn a
 * cell into an inner id, and resolve maps that id through numbers_ to an entry of the actual
 * palette, caching the answers until the palette is replaced.
 */
#include "store/lazy_palette_store.h"

#include <new>
#include <string>

namespace quarrix {

namespace blockstore {

// Hands out one placeholder per number, memoised in temps, so a repeated number gives the same
// handle and the inner store files it under one palette id.
StateRef temp_state_from_temp_id(std::unordered_map<std::int64_t, StateRef>& temps, std::int64_t id) {
    auto it = temps.find(id);
    if (it != temps.end()) return it->second;
    StateRef state = make_state(BlockState("unknown", Properties{{"id", std::to_string(id)}}));
    temps.emplace(id, state);
    return state;
}

}  // namespace blockstore

LazyPaletteBlockStoreWrapper LazyPaletteBlockStoreWrapper::empty_fixed_from_size(std::int32_t x,
                                                                                 std::int32_t y,
                                                                                 std::int32_t z) {
    return LazyPaletteBlockStoreWrapper(PagedBlockStore::new_for_boundary(Boundary(0, 0, 0, x, y, z)));
}

bool LazyPaletteBlockStoreWrapper::contains(const BlockPosition& p) const { return inner_.contains(p); }

std::unique_ptr<PositionIterator> LazyPaletteBlockStoreWrapper::iter(AxisOrder order) const {
    return inner_.iter(order);
}

std::unique_ptr<PositionIterator> LazyPaletteBlockStoreWrapper::iter_stored(AxisOrder order) const {
    return inner_.iter_stored(order);
}

std::unique_ptr<OccupiedWalk> LazyPaletteBlockStoreWrapper::iter_occupied(AxisOrder order,
                                                                          std::uint64_t from_stored_rank) const {
    return inner_.iter_occupied(order, from_stored_rank);
}

// Numbers from 0 below kSmallNumbers index small_ids_, where 0 means unseen and any other value is
// the inner id plus one; for example, small_ids_[5] == 1 gives inner id 0. Negative and larger
// numbers go through the hash map.
std::optional<std::uint64_t> LazyPaletteBlockStoreWrapper::known_id(std::int64_t number) const {
    if (number >= 0 && number < kSmallNumbers) {
        const auto i = static_cast<std::size_t>(number);
        if (i < small_ids_.size() && small_ids_[i] != 0) return small_ids_[i] - 1;
        return std::nullopt;
    }
    auto it = other_ids_.find(number);
    if (it == other_ids_.end()) return std::nullopt;
    return it->second;
}

// The first write of a number takes the state path, so that the inner store assigns it a palette
// id; that id is then read back and recorded both ways. Example on an empty store: number 5 gets
// inner id 0, small_ids_[5] becomes 1 and numbers_[0] becomes 5. A second write of 5 then calls
// set_id_at with 0.
Status LazyPaletteBlockStoreWrapper::set_unknown_block(const BlockPosition& p, std::int64_t id) {
    if (const auto known = known_id(id)) return inner_.set_id_at(p, *known);
    auto stored = inner_.set_block_at(p, blockstore::temp_state_from_temp_id(temporary_states_, id));
    if (!stored) return stored;
    // The cell just written holds the inner id plus one.
    const std::uint64_t inner_id = inner_.cell_at(p) - 1;
    try {
        if (id >= 0 && id < kSmallNumbers) {
            const auto i = static_cast<std::size_t>(id);
            if (i >= small_ids_.size()) small_ids_.resize(i + 1, 0);
            // inner_id + 1 fits in 32 bits, since the inner store refuses palette ids from 2^32 -
            // 2 upward.
            small_ids_[i] = static_cast<std::uint32_t>(inner_id + 1);
        } else {
            other_ids_.emplace(id, inner_id);
        }
        if (inner_id >= numbers_.size()) numbers_.resize(inner_id + 1, 0);
        numbers_[inner_id] = id;
    } catch (const std::bad_alloc&) {
        return fail("Not enough memory for the block store");
    }
    return success();
}

Status LazyPaletteBlockStoreWrapper::set_unknown_block_at(std::int32_t x, std::int32_t y, std::int32_t z,
                                                          std::int64_t id) {
    return set_unknown_block(BlockPosition{x, y, z}, id);
}

// Resolved pointers point into the previous map, so both caches are emptied and refill on the next
// lookup.
void LazyPaletteBlockStoreWrapper::set_actual_palette(std::unordered_map<std::int64_t, StateRef> palette) {
    actual_palette_ = std::move(palette);
    resolved_.clear();
    resolved_air_.clear();
}

// A linear scan that matches by handle or by equal contents; when several entries match, the
// number returned follows the map's iteration order.
std::optional<std::int64_t> LazyPaletteBlockStoreWrapper::state_to_temp_id(const StateRef& state) const {
    if (!actual_palette_ || !state) return std::nullopt;
    for (const auto& [id, candidate] : *actual_palette_) {
        if (candidate == state || (candidate && *candidate == *state)) return id;
    }
    return std::nullopt;
}

// Cells hold inner palette ids, and each id stands for the number of its
// temporary state (numbers_), so a lookup reads no state text.
Result<const StateRef*> LazyPaletteBlockStoreWrapper::state_at(const BlockPosition& p) const {
    if (!actual_palette_) return fail("Can not access blocks if palette is not provided");
    if (!inner_.contains(p)) return fail("Position out of bounds");
    const std::uint32_t cell = inner_.cell_at(p);
    // An empty cell gives a null pointer with success, not an error.
    if (cell == 0) return static_cast<const StateRef*>(nullptr);
    const StateRef* state = resolve(cell - 1);
    if (state == nullptr) return fail("Temporary ID not found in actual palette");
    return state;
}

Result<const StateRef*> LazyPaletteBlockStoreWrapper::non_air_of_cell(std::uint32_t cell) const {
    if (!actual_palette_) return fail("Can not access blocks if palette is not provided");
    // A cell beyond the recorded numbers counts as empty, like 0.
    if (cell == 0 || cell > numbers_.size()) return static_cast<const StateRef*>(nullptr);
    const StateRef* state = resolve(cell - 1);
    if (state == nullptr) return fail("Temporary ID not found in actual palette");
    // resolve has filled resolved_air_ up to numbers_.size(), so cell - 1 is in range here.
    return resolved_air_[cell - 1] ? nullptr : state;
}

// The first resolve fills the caches for every id, so the remaining iterations only read them.
bool LazyPaletteBlockStoreWrapper::resolves_every_number() const {
    if (!actual_palette_) return false;
    for (std::size_t id = 0; id < numbers_.size(); ++id) {
        if (resolve(id) == nullptr) return false;
    }
    return true;
}

const StateRef* LazyPaletteBlockStoreWrapper::resolve(std::uint64_t id) const {
    // Nothing only when memory ran out while recording or resolving.
    if (id >= numbers_.size()) return nullptr;
    // Numbers recorded after the last resolve extend the caches from where they stopped.
    if (id >= resolved_.size()) {
        // Ids are dense; resolve every one up to this one at once.
        const std::size_t from = resolved_.size();
        try {
            resolved_.resize(numbers_.size(), nullptr);
            resolved_air_.resize(numbers_.size(), false);
        } catch (const std::bad_alloc&) {
            // On failure the caches shrink back to their old length, so a later call retries the
            // same range.
            resolved_.resize(from);
            resolved_air_.resize(from);
            return nullptr;
        }
        for (std::size_t i = from; i < numbers_.size(); ++i) {
            auto it = actual_palette_->find(numbers_[i]);
            // A number missing from the palette leaves its entry null, which the callers report as
            // an error.
            if (it == actual_palette_->end()) continue;
            // The address of a map value stays valid while the map is unchanged;
            // set_actual_palette replaces the map and clears these entries.
            resolved_[i] = &it->second;
            resolved_air_[i] = it->second && it->second->is_air();
        }
    }
    return resolved_[id];
}

Result<std::optional<StateRef>> LazyPaletteBlockStoreWrapper::block_at(const BlockPosition& p) const {
    auto state = state_at(p);
    if (!state) return state.failure();
    if (*state == nullptr) return std::optional<StateRef>{};
    return std::optional<StateRef>{**state};
}

}  // namespace quarrix
