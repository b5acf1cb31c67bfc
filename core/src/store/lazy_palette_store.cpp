#include "store/lazy_palette_store.h"

#include <string>
#include <string_view>

namespace quarrix {

namespace {

std::optional<std::int64_t> parse_i64(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(s[i] - '0');
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return static_cast<std::int64_t>(negative ? 0 - v : v);
}

}  // namespace

namespace blockstore {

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

Status LazyPaletteBlockStoreWrapper::set_unknown_block(const BlockPosition& p, std::int64_t id) {
    return inner_.set_block_at(p, blockstore::temp_state_from_temp_id(temporary_states_, id));
}

Status LazyPaletteBlockStoreWrapper::set_unknown_block_at(std::int32_t x, std::int32_t y, std::int32_t z,
                                                          std::int64_t id) {
    return set_unknown_block(BlockPosition{x, y, z}, id);
}

void LazyPaletteBlockStoreWrapper::set_actual_palette(std::unordered_map<std::int64_t, StateRef> palette) {
    actual_palette_ = std::move(palette);
}

std::optional<std::int64_t> LazyPaletteBlockStoreWrapper::state_to_temp_id(const StateRef& state) const {
    if (!actual_palette_ || !state) return std::nullopt;
    for (const auto& [id, candidate] : *actual_palette_) {
        if (candidate == state || (candidate && *candidate == *state)) return id;
    }
    return std::nullopt;
}

Result<std::optional<StateRef>> LazyPaletteBlockStoreWrapper::block_at(const BlockPosition& p) const {
    if (!actual_palette_) return fail("Can not access blocks if palette is not provided");
    auto stored = inner_.block_at(p);
    if (!stored) return stored.failure();
    if (!stored->has_value()) return std::optional<StateRef>{};
    const Properties& props = (**stored)->property_list();
    const auto id = props.empty() ? std::nullopt : parse_i64(props.front().second);
    if (!id) return fail("Invalid temporary ID");
    auto it = actual_palette_->find(*id);
    if (it == actual_palette_->end()) return fail("Temporary ID not found in actual palette");
    return std::optional<StateRef>{it->second};
}

}  // namespace quarrix
