// The wrapper that keeps a file's palette numbers in a paged store until the
// file's palette is known, and resolves them on each lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "store/paged_store.h"

namespace quarrix {

namespace blockstore {
StateRef temp_state_from_temp_id(std::unordered_map<std::int64_t, StateRef>& temps, std::int64_t id);
}  // namespace blockstore

class LazyPaletteBlockStoreWrapper final : public Region {
public:
    static LazyPaletteBlockStoreWrapper empty_fixed_from_size(std::int32_t x, std::int32_t y,
                                                              std::int32_t z);

    bool contains(const BlockPosition& p) const override;
    std::unique_ptr<PositionIterator> iter(AxisOrder order) const override;
    // Forwarded to the inner store's iter_stored.
    std::unique_ptr<PositionIterator> iter_stored(AxisOrder order) const;
    std::unique_ptr<OccupiedWalk> iter_occupied(AxisOrder order, std::uint64_t from_stored_rank = 0) const;

    Status set_unknown_block(const BlockPosition& p, std::int64_t id);
    Status set_unknown_block_at(std::int32_t x, std::int32_t y, std::int32_t z, std::int64_t id);
    void set_actual_palette(std::unordered_map<std::int64_t, StateRef> palette);
    std::optional<std::int64_t> state_to_temp_id(const StateRef& state) const;
    Result<std::optional<StateRef>> block_at(const BlockPosition& p) const;
    // block_at without taking a handle: the resolved state, null where
    // nothing stands, or block_at's error. The pointer stays valid until the
    // next set_actual_palette.
    Result<const StateRef*> state_at(const BlockPosition& p) const;
    // What a reader hands out for a cell that an iter_occupied walk yielded
    // (its last_cell): the resolved state, null for air, or block_at's error.
    Result<const StateRef*> non_air_of_cell(std::uint32_t cell) const;
    // Whether the palette given holds every number stored, so that no lookup
    // of a stored cell fails.
    bool resolves_every_number() const;

    const PagedBlockStore& inner() const { return inner_; }

private:
    explicit LazyPaletteBlockStoreWrapper(PagedBlockStore inner) : inner_(std::move(inner)) {}

    // The inner palette id of a number already stored, if any.
    std::optional<std::uint64_t> known_id(std::int64_t number) const;
    // The actual state of an inner palette id, null when the palette lacks
    // its number; resolved once per palette.
    const StateRef* resolve(std::uint64_t id) const;

    PagedBlockStore inner_;
    std::unordered_map<std::int64_t, StateRef> temporary_states_;
    std::optional<std::unordered_map<std::int64_t, StateRef>> actual_palette_;

    // The inner palette holds one temporary state per number; these map
    // between the two without reading the states' texts. Small non-negative
    // numbers (a file's palette indexes) go by index, holding id + 1.
    static constexpr std::int64_t kSmallNumbers = std::int64_t{1} << 20;
    std::vector<std::uint32_t> small_ids_;
    std::unordered_map<std::int64_t, std::uint64_t> other_ids_;
    std::vector<std::int64_t> numbers_;  // by inner palette id
    mutable std::vector<const StateRef*> resolved_;  // by inner palette id, for the current palette
    mutable std::vector<bool> resolved_air_;
};

}  // namespace quarrix
