#include "stream/qrx_palette.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace quarrix {

namespace {

constexpr std::uint8_t CARRIED_KEY = 1;
constexpr std::uint8_t CARRIED_VALUE = 2;

// What BlockState::update reads back unchanged inside "+key=value": no
// blank (all are dropped), no sign or comma (they end the piece), no "=" in
// the key, and only the characters it accepts.
std::uint8_t carried(const std::string& text) {
    bool key = true, value = true;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == ':' || c == '_';
        if (plain) continue;
        key = false;
        if (c != '=') value = false;
    }
    return static_cast<std::uint8_t>((key ? CARRIED_KEY : 0) | (value ? CARRIED_VALUE : 0));
}

// Whether a difference text can write `name` as the new name.
bool name_carried(const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
               c == '=' || c == ',';
    });
}

// Calls f with `full` less the bits of `dropped` and less each choice of at
// most `more` (up to 3) of its other bits, until f returns false.
template <class F>
void for_each_subset(std::uint32_t full, std::uint32_t dropped, int more, F&& f) {
    const std::uint32_t kept = full & ~dropped;
    std::uint32_t bits[32];
    int n = 0;
    for (std::uint32_t b = kept; b; b &= b - 1) bits[n++] = b & (~b + 1);
    if (!f(kept)) return;
    for (int i = 0; i < n && more >= 1; ++i) {
        if (!f(kept & ~bits[i])) return;
        for (int j = i + 1; j < n && more >= 2; ++j) {
            if (!f(kept & ~bits[i] & ~bits[j])) return;
            for (int k = j + 1; k < n && more >= 3; ++k)
                if (!f(kept & ~bits[i] & ~bits[j] & ~bits[k])) return;
        }
    }
}

// How many masks for_each_subset makes of `n` kept bits (up to 3 left out).
std::size_t subset_count(std::size_t n, int more) {
    std::size_t count = 1, choose = 1;
    for (int j = 1; j <= more && static_cast<std::size_t>(j) <= n; ++j) {
        choose = choose * (n - static_cast<std::size_t>(j) + 1) / static_cast<std::size_t>(j);
        count += choose;
    }
    return count;
}

std::uint64_t pair_id(std::uint32_t k, std::uint32_t v) { return (std::uint64_t{k} << 32) | v; }

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

}  // namespace

std::uint32_t QrxPalette::subset_hash(std::uint32_t group, std::uint32_t mask, std::uint32_t name,
                                      const std::uint32_t* values) {
    std::uint64_t h = mix(group, mask);
    if (mask & 1u) h = mix(h, name);
    for (std::uint32_t i = 0, bits = mask >> 1; bits; ++i, bits >>= 1)
        if (bits & 1u) h = mix(h, values[i]);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return static_cast<std::uint32_t>(h ^ (h >> 33));
}

bool QrxPalette::holds(const Node* n, std::uint32_t group, std::uint32_t mask, std::uint32_t name,
                       const std::uint32_t* values) {
    const Entry& e = n->second;
    if (e.group != group || ((mask & 1u) && e.name != name)) return false;
    for (std::uint32_t i = 0, bits = mask >> 1; bits; ++i, bits >>= 1)
        if ((bits & 1u) && e.values[i] != values[i]) return false;
    return true;
}

QrxPalette::Node* QrxPalette::first_with(std::uint32_t group, std::uint32_t mask, std::uint32_t name,
                                         const std::uint32_t* values) const {
    if (slots_.empty()) return nullptr;
    const std::uint32_t h = subset_hash(group, mask, name, values);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
        const Slot& slot = slots_[i];
        if (!slot.node) return nullptr;
        if (slot.hash == h && slot.mask == mask && holds(slot.node, group, mask, name, values)) return slot.node;
    }
}

void QrxPalette::offer(Node* n, std::uint32_t mask) {
    if (2 * (slots_used_ + 1) > slots_.size()) {
        std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (!slot.node) continue;
            std::size_t i = slot.hash & (slots_.size() - 1);
            while (slots_[i].node) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = slot;
        }
    }
    const Entry& e = n->second;
    const std::uint32_t h = subset_hash(e.group, mask, e.name, e.values.data());
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
        Slot& slot = slots_[i];
        if (!slot.node) {
            slot = Slot{h, mask, n};
            ++slots_used_;
            return;
        }
        // Entries come in order: the one there is the earlier.
        if (slot.hash == h && slot.mask == mask && holds(slot.node, e.group, mask, e.name, e.values.data())) return;
    }
}

std::uint32_t QrxPalette::intern(const std::string& text) {
    auto [it, fresh] = text_ids_.try_emplace(text, static_cast<std::uint32_t>(text_sizes_.size()));
    if (fresh) {
        text_sizes_.push_back(static_cast<std::uint32_t>(text.size()));
        text_flags_.push_back(carried(text));
    }
    return it->second;
}

QrxPalette::Target QrxPalette::target_of(const BlockState& s) {
    Target t;
    t.name = intern(s.name_ref());
    t.name_size = s.name_ref().size();
    std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::size_t>> pairs;
    for (const auto& [k, v] : s.property_list()) {
        const std::uint32_t key = intern(k), value = intern(v);
        const std::size_t w = k.size() + v.size() + 2;
        pairs.push_back({{key, value}, w});
        t.weight += w;
    }
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto [key, value] = pairs[i].first;
        if (t.keys.empty() || t.keys.back().key != key) t.keys.push_back({key, t.options.size(), 0, 0});
        TargetKey& tk = t.keys.back();
        if (tk.count > 0 && t.options.back().value == value) {
            t.options.back().saved += pairs[i].second;
        } else {
            t.options.push_back({value, pairs[i].second});
            ++tk.count;
        }
    }
    // Only a value that some entry holds first can save anything.
    for (TargetKey& tk : t.keys)
        for (std::size_t o = tk.first; o < tk.first + tk.count; ++o)
            if (first_held_.count(pair_id(tk.key, t.options[o].value)))
                tk.most = std::max(tk.most, t.options[o].saved);
    return t;
}

void QrxPalette::add(const StateRef& s, Key key) {
    Entry fresh_entry;
    fresh_entry.key = key;
    fresh_entry.place = map_.size();
    auto [it, added] = map_.emplace(s, std::move(fresh_entry));
    if (!added) return;
    Node* n = &*it;
    Entry& e = n->second;
    e.name = intern(s->name_ref());
    if (!first_) first_ = n;
    first_of_name_.emplace(e.name, n);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const auto& [k, v] : s->property_list()) pairs.emplace_back(intern(k), intern(v));

    // Sorted by key, and by place within a key: each key's first value
    // leads its run, in one sort however many pairs there are.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_key;
    for (std::uint32_t i = 0; i < pairs.size(); ++i) by_key.emplace_back(pairs[i].first, i);
    std::sort(by_key.begin(), by_key.end());
    // Grouped by the keys with their repeats, so that removing them costs
    // the same for every member.
    std::vector<std::uint32_t> all_keys;
    for (const auto& [k, i] : by_key) all_keys.push_back(k);
    std::string signature(reinterpret_cast<const char*>(all_keys.data()), all_keys.size() * sizeof(std::uint32_t));
    auto [g, fresh] = group_of_keys_.emplace(std::move(signature), static_cast<std::uint32_t>(groups_.size()));
    if (fresh) {
        Group group;
        for (std::uint32_t k : all_keys) {
            if (group.keys.empty() || group.keys.back() != k) {
                group.keys.push_back(k);
                group.removal.push_back(0);
            }
            group.removal.back() += text_sizes_[k] + 1;
            group.key_cost += text_sizes_[k] + 1;
        }
        group.indexed = group.keys.size() <= MAX_INDEXED_KEYS;
        // The most keys left out that keeps the subsets within bounds.
        const std::size_t bits = group.keys.size() + 1;
        std::size_t count = 1, choose = 1;
        while (group.dropped < static_cast<int>(bits) && group.dropped < 3) {
            choose = choose * (bits - group.dropped) / (group.dropped + 1);
            if (count + choose > MAX_SUBSETS) break;
            count += choose;
            ++group.dropped;
        }
        // Every subset when they are few; states of 63 keys and more would
        // shift past the width.
        if (bits < 64 && (std::size_t{1} << bits) <= MAX_SUBSETS) group.dropped = static_cast<int>(bits);
        const auto gi = static_cast<std::uint32_t>(groups_.size());
        rank_at_.push_back(rank_data_.size());
        rank_data_.push_back(static_cast<std::uint32_t>(group.key_cost));
        rank_data_.push_back(static_cast<std::uint32_t>(group.keys.size()));
        for (std::size_t i = 0; i < group.keys.size(); ++i) {
            rank_data_.push_back(group.keys[i]);
            rank_data_.push_back(static_cast<std::uint32_t>(group.removal[i]));
            if (groups_of_key_.size() <= group.keys[i]) groups_of_key_.resize(group.keys[i] + 1);
            groups_of_key_[group.keys[i]].add(gi, group.key_cost, group.removal[i]);
        }
        key_cost_of_.push_back(group.key_cost);
        by_key_cost_.emplace(group.key_cost, gi);
        ranked_.push_back(0);
        searched_.push_back(0);
        groups_.push_back(std::move(group));
    }
    e.group = g->second;
    if (named_by_key_cost_[e.name].emplace(groups_[e.group].key_cost, e.group).second) {
        group_names_.insert(pair_id(e.group, e.name));
        // Into the lists of the name's keys that a search has made.
        const Group& held = groups_[e.group];
        for (std::size_t i = 0; i < held.keys.size(); ++i)
            if (const auto named = named_groups_of_key_.find(pair_id(e.name, held.keys[i]));
                named != named_groups_of_key_.end())
                named->second.add(e.group, held.key_cost, held.removal[i]);
    }
    for (std::size_t r = 0; r < by_key.size(); ++r)
        if (r == 0 || by_key[r].first != by_key[r - 1].first) e.values.push_back(pairs[by_key[r].second].second);
    Group& group = groups_[e.group];
    for (std::size_t i = 0; i < e.values.size(); ++i) {
        const std::uint32_t k = group.keys[i], v = e.values[i];
        first_held_.insert(pair_id(k, v));
        if (!(text_flags_[k] & CARRIED_KEY) || !(text_flags_[v] & CARRIED_VALUE)) {
            Holders& h = uncarried_held_[pair_id(k, v)];
            h.latest = n;
            ++h.count;
        }
    }
    e.member = group.members.size();
    group.members.push_back(n);
    group.names.push_back(e.name);
    group.values.insert(group.values.end(), e.values.begin(), e.values.end());

    index(n);
}

void QrxPalette::index(Node* n) {
    const Entry& e = n->second;
    if (!groups_[e.group].indexed) return;
    const Group& g = groups_[e.group];
    const auto all = static_cast<std::uint32_t>((2u << e.values.size()) - 1);
    if (g.dropped > static_cast<int>(g.keys.size())) {
        for (std::uint32_t mask = 0; mask <= all; ++mask) offer(n, mask);
    } else {
        for_each_subset(all, 0, g.dropped, [&](std::uint32_t mask) { return offer(n, mask), true; });
    }
}

bool QrxPalette::carries_every_pair(const BlockState& s) {
    for (const auto& [k, v] : s.property_list())
        if (!(carried(k) & CARRIED_KEY) || !(carried(v) & CARRIED_VALUE)) return false;
    return true;
}

const QrxPalette::Node* QrxPalette::latest_carrying(const BlockState& s) {
    // The pair that no difference can add held by the fewest entries: its
    // latest holder, if it holds the others too.
    const Holders* rarest = nullptr;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> needed;
    for (const auto& [k, v] : s.property_list()) {
        if ((carried(k) & CARRIED_KEY) && (carried(v) & CARRIED_VALUE)) continue;
        const auto key = text_ids_.find(k), value = text_ids_.find(v);
        if (key == text_ids_.end() || value == text_ids_.end()) return nullptr;
        const auto held = uncarried_held_.find(pair_id(key->second, value->second));
        if (held == uncarried_held_.end()) return nullptr;
        if (!rarest || held->second.count < rarest->count) rarest = &held->second;
        needed.emplace_back(key->second, value->second);
    }
    if (!rarest) return nullptr;
    const Node* n = rarest->latest;
    if (!name_carried(s.name_ref()) && n->first->name_ref() != s.name_ref()) return nullptr;
    const Group& g = groups_[n->second.group];
    for (const auto& [k, v] : needed) {
        const auto at = std::lower_bound(g.keys.begin(), g.keys.end(), k);
        if (at == g.keys.end() || *at != k || n->second.values[at - g.keys.begin()] != v) return nullptr;
    }
    return n;
}

bool QrxPalette::carries_name(const BlockState& s) { return name_carried(s.name_ref()); }

const QrxPalette::Node* QrxPalette::closest(const BlockState& s, bool same_name, std::size_t limit) {
    return search(s, same_name, false, limit);
}

const QrxPalette::Node* QrxPalette::closest_carrying(const BlockState& s, std::size_t limit) {
    return search(s, false, true, limit);
}

// Marks the keys whose value a base must hold first, and asks for the same
// name when no difference can write it. False when no entry can carry
// `s`: a key of such a value given another value too (writing the other
// drops the base's), or a pair that no entry holds.
bool QrxPalette::require_carried(Search& q, const BlockState& s) const {
    if (!name_carried(s.name_ref())) q.same_name = true;
    for (TargetKey& tk : q.t.keys) {
        for (std::size_t o = tk.first; o < tk.first + tk.count; ++o) {
            const std::uint32_t v = q.t.options[o].value;
            if ((text_flags_[tk.key] & CARRIED_KEY) && (text_flags_[v] & CARRIED_VALUE)) continue;
            if (tk.count > 1 || !uncarried_held_.count(pair_id(tk.key, v))) return false;
            tk.required = true;
            ++q.required;
        }
    }
    return true;
}

const QrxPalette::Node* QrxPalette::search(const BlockState& s, bool same_name, bool carrying, std::size_t limit) {
    comparisons_ = 0;
    if (map_.empty()) return nullptr;
    Search q{target_of(s), same_name, std::min(budget_, limit), 0, nullptr, SIZE_MAX, 0, {}, {}};
    if (carrying && !require_carried(q, s)) return nullptr;
    const std::size_t granted = q.left;
    target_key_.resize(text_sizes_.size());
    for (std::size_t j = 0; j < q.t.keys.size(); ++j)
        target_key_[q.t.keys[j].key] = {static_cast<std::int32_t>(j), ~std::uint32_t{0},
                                        static_cast<std::uint32_t>(q.t.keys[j].most), q.t.keys[j].required};
    // A base to start from, so that a search cut short still has one, and
    // a length that cuts off what cannot be closer.
    const auto named = first_of_name_.find(q.t.name);
    const Node* start = named != first_of_name_.end() ? named->second : q.same_name ? nullptr : first_;
    if (start) measure_start(q, start);
    rank_groups(q);
    while (!order_.empty() && q.spend(std::bit_width(order_.size()))) {
        std::pop_heap(order_.begin(), order_.end(), std::greater<>());
        const Pending p = order_.back();
        order_.pop_back();
        const std::uint32_t gi = p.group;
        if (p.least > q.best_len) break;
        // Groups come in order of their least cost, then of their first
        // member: once one can only tie with the best, from behind, so can
        // all the rest.
        if (p.least == q.best_len && groups_[gi].members.front()->second.place > q.best->second.place) break;
        if (p.cursor != NO_CURSOR) {
            if (!advance(q, p.cursor)) break;
            continue;
        }
        if (gi == q.apart.on_heap) push_next(q, q.apart);
        if (gi == q.named.on_heap) push_next(q, q.named);
        // A group holding the name may come in twice.
        if (searched_[gi] == mark_) continue;
        searched_[gi] = mark_;
        search_group(q, gi);
    }
    for (const TargetKey& tk : q.t.keys) target_key_[tk.key] = {};
    comparisons_ = granted - q.left;
    return q.best;
}

void QrxPalette::consider(Search& q, const Node* n, std::size_t len) const {
    if (q.same_name && n->second.name != q.t.name) return;
    if (len < q.best_len || (len == q.best_len && n->second.place < q.best->second.place))
        q.best = n, q.best_len = len;
}

// Measured as a member of its group; a start too large to measure within
// the budget is the base as it is.
void QrxPalette::measure_start(Search& q, const Node* start) {
    const Group& g = groups_[start->second.group];
    std::size_t none_saved = 0;
    if ((!share_keys(q, g, none_saved) || !measure(q, g, start->second.member, none_saved)) && !q.required)
        q.best = start;
}

// Fills `shared_` with the group's keys that the target holds, those it
// gives one value first, and sets what measuring a member costs. Also the
// length of a member that agrees on none of them: each pair of the target
// written, each other key of the group removed.
bool QrxPalette::share_keys(Search& q, const Group& g, std::size_t& none_saved) {
    if (!q.spend(1 + g.keys.size())) return false;
    shared_.clear();
    required_at_.clear();
    needed_bits_ = q.same_name ? 1u : 0u;
    std::size_t removed = g.key_cost;
    for (bool single : {true, false}) {
        for (std::size_t i = 0; i < g.keys.size(); ++i) {
            const std::int32_t j = target_key_[g.keys[i]].place;
            if (j < 0) continue;
            const TargetKey& tk = q.t.keys[static_cast<std::size_t>(j)];
            if ((tk.count == 1) != single) continue;
            shared_.push_back({i, q.t.options[tk.first].value, q.t.options[tk.first].saved, &tk});
            removed -= g.removal[i];
            if (tk.required) {
                required_at_.emplace_back(i, q.t.options[tk.first].value);
                if (i + 1 < 32) needed_bits_ |= 2u << i;
            }
        }
        if (single) single_options_ = shared_.size();
    }
    holds_required_ = required_at_.size() == q.required;
    measure_cost_ = 1 + single_options_;
    for (std::size_t at = single_options_; at < shared_.size(); ++at) measure_cost_ += shared_[at].tk->count;
    none_saved = removed + q.t.weight;
    return true;
}

// `length` for a member of the group whose shared keys are in `shared_`:
// what no pair saves, less what the entry's first values save.
std::size_t QrxPalette::length_in_group(const Search& q, const Group& g, std::size_t m,
                                        std::size_t none_saved) const {
    const std::uint32_t* values = g.values.data() + m * g.keys.size();
    std::size_t len = none_saved + (g.names[m] == q.t.name ? 0 : q.t.name_size);
    // Keys of one option first, without a branch: which agree is a toss-up.
    std::size_t at = 0;
    for (; at < single_options_; ++at) {
        const SharedKey& k = shared_[at];
        len -= k.saved & (std::size_t{0} - (values[k.i] == k.value));
    }
    for (; at < shared_.size(); ++at) {
        const SharedKey& k = shared_[at];
        for (std::size_t o = k.tk->first; o < k.tk->first + k.tk->count; ++o) {
            if (q.t.options[o].value != values[k.i]) continue;
            len -= q.t.options[o].saved;
            break;
        }
    }
    return len;
}

bool QrxPalette::measure(Search& q, const Group& g, std::size_t m, std::size_t none_saved) {
    if (!q.spend(measure_cost_ + required_at_.size())) return false;
    if (!holds_required_) return true;
    const std::uint32_t* values = g.values.data() + m * g.keys.size();
    for (const auto& [i, value] : required_at_)
        if (values[i] != value) return true;
    consider(q, g.members[m], length_in_group(q, g, m, none_saved));
    return true;
}

// Each group's least cost: the target's keys that it holds cost nothing to
// keep and save the target's pairs where the values agree. Groups come off
// a heap from the least they can cost, so that the best found early cuts
// off the rest.
//
// The groups holding one of the target's keys (with required keys, those
// holding the one held by the fewest groups) wait in that key's list by
// their key_cost: a list stands on the heap at the least its next group can
// cost, which is its key_cost less the most that sharing keys can save, and
// that group is ranked only when the list comes off the heap (those that
// could be as close as the start are ranked at once). So groups
// that cannot come closer than the best are never ranked, however many
// share a key with the target. The rest share no key: their least cost is
// their keys' removal and the target's pairs, plus the name unless they
// hold it, so they come one at a time from the cheapest, those holding the
// name in a chain of their own.
void QrxPalette::rank_groups(Search& q) {
    order_.clear();
    if (++mark_ == 0) {
        std::fill(ranked_.begin(), ranked_.end(), 0);
        std::fill(searched_.begin(), searched_.end(), 0);
        mark_ = 1;
    }
    // A search for the name needs only the groups holding it: the key's
    // list of them is made from the key's list when first asked for.
    auto holding = [&](const TargetKey& tk) -> KeyGroups* {
        KeyGroups* all = tk.key < groups_of_key_.size() && !groups_of_key_[tk.key].in_order.empty()
                             ? &groups_of_key_[tk.key]
                             : nullptr;
        if (!q.same_name || !all) return all;
        auto [named, fresh] = named_groups_of_key_.try_emplace(pair_id(q.t.name, tk.key));
        if (fresh) {
            for (const std::uint32_t gi : all->in_order)
                if (group_names_.count(pair_id(gi, q.t.name)))
                    named->second.add(gi, key_cost_of_[gi], all->most_removal);
        }
        return named->second.in_order.empty() ? nullptr : &named->second;
    };
    KeyGroups* rarest = nullptr;
    q.gain = 0;
    for (const TargetKey& tk : q.t.keys) {
        if (!q.spend()) return;
        KeyGroups* list = holding(tk);
        if (!list) {
            if (tk.required) return;  // no group holds it
            continue;
        }
        q.gain += list->most_removal + tk.most;
        if (tk.required && (!rarest || list->in_order.size() < rarest->in_order.size())) rarest = list;
    }
    std::vector<KeyGroups*>& lists = lists_;
    lists.clear();
    if (rarest) {
        lists.push_back(rarest);
    } else {
        for (const TargetKey& tk : q.t.keys)
            if (KeyGroups* list = holding(tk)) lists.push_back(list);
    }
    // The groups of a list that could be as close as the start are ranked
    // at once, the cheapest first: waiting would skip none of them, and a
    // walk along the list is the cheaper. The rest wait.
    const std::size_t start_len = q.best_len;
    cursors_.clear();
    for (KeyGroups* keyed : lists) {
        // The costs that cannot be skipped, as the groups came: in the order
        // they lie in memory.
        const ByCost* list = &keyed->sorted(key_cost_of_);
        std::size_t b = 0, now = 0;
        for (; b < list->costs.size(); ++b) {
            const std::size_t cost = list->costs[b] + q.t.weight;
            if ((cost > q.gain ? cost - q.gain : 0) > start_len) break;
            now += list->at_cost[b].size();
        }
        auto take = [&](std::uint32_t gi) { return rank_once(q, gi, false); };
        if (2 * now >= keyed->in_order.size()) {
            const std::size_t most = list->costs[b - 1];
            for (const std::uint32_t gi : keyed->in_order)
                if (key_cost_of_[gi] <= most && !take(gi)) return;
        } else {
            for (std::size_t i = 0; i < b; ++i)
                for (const std::uint32_t gi : list->at_cost[i])
                    if (!take(gi)) return;
        }
        if (b < list->costs.size()) cursors_.push_back({list, b, 0});
    }
    std::make_heap(order_.begin(), order_.end(), std::greater<>());
    for (std::uint32_t c = 0; c < cursors_.size(); ++c) wait(q, c);
    if (q.required) return;  // a group that shares no key lacks them
    if (const auto named = named_by_key_cost_.find(q.t.name); named != named_by_key_cost_.end()) {
        q.named = {named->second.begin(), named->second.end(), 0};
        push_next(q, q.named);
    }
    if (q.same_name) return;
    q.apart = {by_key_cost_.begin(), by_key_cost_.end(), q.t.name_size};
    push_next(q, q.apart);
}

// A turn on the heap costs a step for each level it passes. What cannot
// come as close as the best so far never waits.
bool QrxPalette::push(Search& q, Pending p) {
    if (p.least > q.best_len) return true;
    if (!q.spend(std::bit_width(order_.size() + 1))) return false;
    order_.push_back(p);
    std::push_heap(order_.begin(), order_.end(), std::greater<>());
    return true;
}

// Puts the list on the heap at the least its next group can cost.
bool QrxPalette::wait(Search& q, std::uint32_t c) {
    const Cursor& at = cursors_[c];
    const std::size_t cost = at.list->costs[at.cost] + q.t.weight;
    return push(q, {cost > q.gain ? cost - q.gain : 0, at.list->at_cost[at.cost][at.at], c});
}

// Ranks the list's next few groups, not yet ranked, and puts the list back
// on the heap at the least its next group can cost, if any. A few at a
// time, so that a list of groups that the state's other keys have ranked
// already costs a step a group and not a turn on the heap. False once the
// budget is spent.
bool QrxPalette::advance(Search& q, std::uint32_t c) {
    Cursor& at = cursors_[c];
    const ByCost& list = *at.list;
    const std::size_t costs = list.costs.size();
    for (std::size_t n = 0; n < CURSOR_RUN && at.cost != costs; ++n) {
        const std::uint32_t gi = list.at_cost[at.cost][at.at];
        if (++at.at == list.at_cost[at.cost].size()) {
            ++at.cost;
            at.at = 0;
        }
        if (!rank_once(q, gi, true)) return false;
    }
    return at.cost == costs || wait(q, c);
}

// A step for meeting the group in a list, and its ranking unless it has
// been ranked or searched already in this search.
bool QrxPalette::rank_once(Search& q, std::uint32_t gi, bool heap) {
    if (!q.spend()) return false;
    if (ranked_[gi] == mark_ || searched_[gi] == mark_) return true;
    ranked_[gi] = mark_;
    return rank(q, gi, heap);
}

// Puts the group on the heap at its least cost, unless it lacks a required
// key. False once the budget is spent.
bool QrxPalette::rank(Search& q, std::uint32_t gi, bool heap) {
    const std::uint32_t* at = rank_data_.data() + rank_at_[gi];
    std::size_t removed = at[0], most_saved = 0, required = 0;
    const std::uint32_t keys = at[1];
    if (!q.spend(1 + keys)) return false;
    at += 2;
    for (const std::uint32_t* end = at + 2 * keys; at != end; at += 2) {
        const KeyMark& m = target_key_[at[0]];
        removed -= at[1] & m.held;
        most_saved += m.most;
        required += m.required;
    }
    if (required != q.required) return true;
    const Pending p{removed + q.t.weight - most_saved, gi, NO_CURSOR};
    if (heap) return push(q, p);
    if (p.least <= q.best_len) order_.push_back(p);
    return true;
}

// The chain's next group that shares no key. One holding the name may come
// in again from the chain of all, costed as if it did not hold it: by then
// it has been searched.
void QrxPalette::push_next(Search& q, Search::Chain& chain) {
    chain.on_heap = UINT32_MAX;
    while (chain.next != chain.end && q.spend()) {
        const auto [key_cost, gi] = *chain.next++;
        if (ranked_[gi] == mark_ || searched_[gi] == mark_) continue;
        if (!push(q, {key_cost + q.t.weight + chain.name_cost, gi, NO_CURSOR})) return;
        chain.on_heap = gi;
        return;
    }
}

void QrxPalette::search_group(Search& q, std::uint32_t gi) {
    const Group& g = groups_[gi];
    std::size_t none_saved = 0;
    if (!share_keys(q, g, none_saved) || !holds_required_) return;
    if (!g.indexed) return walk(q, g, none_saved);
    const TargetKey* at[MAX_INDEXED_KEYS] = {};  // the target's key at each of the group's
    std::uint32_t shared = 0;
    std::size_t choices = 1;  // of the target's values on all the shared keys
    for (const SharedKey& k : shared_) {
        shared |= 2u << k.i;
        at[k.i] = k.tk;
        choices = choices > SIZE_MAX / k.tk->count ? SIZE_MAX : choices * k.tk->count;
    }
    const std::uint32_t full = shared | 1u;
    const bool every_subset = g.dropped > static_cast<int>(g.keys.size());
    const auto all = static_cast<std::uint32_t>((2u << g.keys.size()) - 1);
    const int more = g.dropped - std::popcount(all & ~full);
    const std::size_t subsets = every_subset ? std::size_t{1} << std::popcount(full)
                                : more >= 0  ? subset_count(static_cast<std::size_t>(std::popcount(full)), more)
                                             : 0;
    // Keys the target repeats multiply what there is to look up; when that
    // outnumbers the members, walking them finds the same base for less.
    if (subsets > 0 && choices > g.members.size() / subsets) return walk(q, g, none_saved);
    auto look = [&](std::uint32_t sub) { return look_up(q, gi, sub, none_saved, at); };
    if (every_subset) {
        for (std::uint32_t sub = full;; sub = (sub - 1) & full)
            if (!look(sub) || sub == 0) return;
    }
    if (more >= 0) for_each_subset(all, all & ~full, more, look);
    if (q.spend(1 + shared_.size()) && outside_subsets_could_tie(q, g, shared, at, none_saved))
        walk(q, g, none_saved);
}

// Each choice of the target's values on `sub`: entries with those values
// cost at most what is left once they are saved. False once the budget is
// spent.
bool QrxPalette::look_up(Search& q, std::uint32_t gi, std::uint32_t sub, std::size_t none_saved,
                         const TargetKey* const* at) {
    if ((sub & needed_bits_) != needed_bits_) return q.spend();
    const Group& g = groups_[gi];
    const std::size_t width = 1 + static_cast<std::size_t>(std::popcount(sub));
    if (!q.spend(width)) return false;
    // The first choice, and the keys of several options to turn over.
    std::uint32_t value[MAX_INDEXED_KEYS] = {};
    std::size_t pick[MAX_INDEXED_KEYS] = {}, several[MAX_INDEXED_KEYS];
    std::size_t turning = 0;
    std::size_t most = none_saved + ((sub & 1u) ? 0 : q.t.name_size);
    for (std::uint32_t bits = sub >> 1; bits; bits &= bits - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(bits));
        const Option& o = q.t.options[at[i]->first];
        value[i] = o.value;
        most -= o.saved;
        if (at[i]->count > 1) several[turning++] = i;
    }
    for (;;) {
        if (most <= q.best_len) {
            if (!q.spend(width)) return false;
            if (const Node* n = first_with(gi, sub, q.t.name, value))
                if (!measure(q, g, n->second.member, none_saved)) return false;
        }
        // The next choice, each key of several options a wheel of an odometer.
        std::size_t w = 0;
        for (; w < turning; ++w) {
            if (!q.spend()) return false;
            const std::size_t i = several[w];
            most += q.t.options[at[i]->first + pick[i]].saved;
            if (++pick[i] == at[i]->count) pick[i] = 0;
            const Option& o = q.t.options[at[i]->first + pick[i]];
            value[i] = o.value;
            most -= o.saved;
            if (pick[i] != 0) break;
        }
        if (w == turning) return true;
    }
}

// An entry that agrees on fewer keys than any subset kept holds: at best the
// heaviest of them. Whether it could still come as close as the best.
bool QrxPalette::outside_subsets_could_tie(const Search& q, const Group& g, std::uint32_t shared,
                                           const TargetKey* const* at, std::size_t none_saved) const {
    const std::size_t held = g.keys.size() - static_cast<std::size_t>(g.dropped);
    std::size_t heavy[MAX_INDEXED_KEYS + 1];
    std::size_t count = 0;
    heavy[count++] = q.t.name_size;
    for (std::size_t i = 0; i < g.keys.size(); ++i)
        if (shared & (2u << i)) heavy[count++] = at[i]->most;
    std::sort(heavy, heavy + count, std::greater<>());
    std::size_t least_uncovered = none_saved + q.t.name_size;
    for (std::size_t i = 0; i < std::min(held, count); ++i) least_uncovered -= heavy[i];
    return least_uncovered <= q.best_len;
}

void QrxPalette::walk(Search& q, const Group& g, std::size_t none_saved) {
    for (std::size_t m = 0; m < g.members.size(); ++m)
        if (!measure(q, g, m, none_saved)) return;
}

}  // namespace quarrix
