/*
 * Implements key lookup and insertion for Compound. Up to SCAN_LIMIT entries, a key is found by a
 * linear scan of entries_, which keeps insertion order. Past that limit, slots_ is a
 * linear-probing hash table that stores entry numbers plus one. insert replaces an existing key's
 * value in place or appends a new entry. After appending, it either rebuilds the table at a larger
 * size or adds one slot, so the table stays at most half full.
 */
#include "nbt/nbt_tree.h"

#include <functional>

namespace quarrix::nbt {

std::size_t Compound::position(std::string_view key) const {
    if (slots_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == key) return i;
        return entries_.size();
    }
    const std::size_t mask = slots_.size() - 1;
    // The size of slots_ is a power of two, so & mask wraps the probe. The half-full rule
    // guarantees a free slot, which ends every search for an absent key.
    for (std::size_t s = std::hash<std::string_view>{}(key) & mask;; s = (s + 1) & mask) {
        const std::uint32_t e = slots_[s];
        if (e == 0) return entries_.size();
        if (entries_[e - 1].first == key) return e - 1;
    }
}

void Compound::add_slot(std::size_t entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = std::hash<std::string_view>{}(entries_[entry].first) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    // Storing entry + 1 keeps 0 free to mark an empty slot.
    slots_[s] = static_cast<std::uint32_t>(entry + 1);
}

void Compound::rebuild_slots() {
    std::size_t n = 16;
    while (n < entries_.size() * 2) n *= 2;
    slots_.assign(n, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) add_slot(i);
}

void Compound::insert(std::string key, Tag value) {
    if (const std::size_t i = position(key); i != entries_.size()) {
        entries_[i].second = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    // The ninth entry finds slots_ empty (9 * 2 > 0), so the first table is built then, covering
    // all entries at once.
    if (entries_.size() <= SCAN_LIMIT) return;
    // At most half full, so probes stay short.
    if (entries_.size() * 2 > slots_.size())
        rebuild_slots();
    else
        add_slot(entries_.size() - 1);
}

}  // namespace quarrix::nbt
