// The QRX writer's palette: every state defined so far with its key, and an
// index that finds the entry whose difference text towards a new state is
// shortest without comparing against every entry. Among equally short
// entries it picks the earliest, so that the bytes of a file depend on its
// blocks alone.
//
// The length of a difference is the new name when it differs, plus each of
// the target's pairs that the base lacks (or holds with another value), plus
// each key of the base that the target lacks. Entries are grouped by their
// set of keys; within a group the cost falls by the weight of each key the
// entry agrees on with the target, the name counting as one more key. Each
// group keeps, for subsets of its keys and each set of values on them, the
// earliest entry with those values: the best entry agrees exactly on some
// subset, so looking up the target's values on each subset finds it. Groups
// of few keys keep every subset, larger ones those that leave out a few
// keys, and are walked when an entry agreeing on fewer could still be as
// close. A repeated key counts once for agreeing (its first value, as the
// difference reads it) and as often as it stands for removing; a target
// that gives keys several values has a choice of values to look up for
// each, and a group with fewer members than choices is walked instead.
// Groups of very many keys are compared one by one. The groups that share
// a key with the state wait in that key's list, by the cost of their keys,
// and are ranked a few at a time only when the list could still hold a
// closer entry: what a group can gain is the removal of the keys it shares
// and the pairs whose values some entry holds, so groups of keys of their
// own beside a shared key of values that all differ are not ranked one by
// one. Those that share none cost their keys' removal and the state's
// pairs whatever their values, and the name too unless they hold it. So
// they wait in order of that cost, those holding the name apart, and come
// in one at a time, the next only once the one before is taken.
//
// Besides reading the new state once, a search takes at most a fixed number
// of steps, each a comparison or two of a key, a value or a name, counted
// where the work is done: every group ranked, every group's keys matched
// with the state's, every subset and every choice of the state's values on
// it tried, every look-up in the index, every entry measured, every level
// of the heap passed. So palettes
// and states built to defeat the index (keys given twice, thousands of
// pairs) cost no more than that per state: once it is spent the search
// stops at once, and the closest entry found so far is the base, which
// decodes to the same state as any other. Where the search starts (the
// earliest entry of the state's name, else the earliest entry) is the base
// unmeasured when measuring it alone would cost more than the budget.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/block_state.h"

namespace quarrix {

class QrxPalette {
public:
    using Key = std::int32_t;
    struct Entry {
        Key key = 0;
        std::uint32_t name = 0;  // texts as numbers (see intern)
        std::uint32_t group = 0;
        std::vector<std::uint32_t> values;  // the first value of each of the group's keys
        std::size_t place = 0;              // among the entries: the earlier wins a tie
        std::size_t member = 0;             // its place in its group
    };
    using Map = std::unordered_map<StateRef, Entry, StateRefHash, StateRefEq>;
    using Node = Map::value_type;

    // Steps a search may take, each charged by what it reads: ranking a
    // group or matching its keys costs one plus its keys, trying a subset
    // and looking it up one plus its keys and name each, turning to the next
    // choice of repeated keys' values one per key turned, measuring an entry
    // one plus each value it compares, taking a group off the heap one.
    // Real files need up to about 7000 to get the closest entry every time;
    // a search without a limit takes up to 72000 on them, most of it ruling
    // out the rest.
    static constexpr std::size_t SEARCH_BUDGET = 8192;

    explicit QrxPalette(std::size_t budget = SEARCH_BUDGET) : budget_(budget) {}
    std::size_t budget() const { return budget_; }

    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }
    const Map& entries() const { return map_; }
    const Node* find(const StateRef& s) const {
        auto it = map_.find(s);
        return it == map_.end() ? nullptr : &*it;
    }

    void add(const StateRef& s, Key key);

    // The entry whose difference text towards `s` is shortest, the earliest
    // among equally short ones, or the closest found within the budget (or
    // within `limit` steps when that is less); null only when there is none
    // (an empty palette, or no entry named as `s` when `same_name` is set).
    const Node* closest(const BlockState& s, bool same_name = false, std::size_t limit = SIZE_MAX);
    // The same among the entries that leave unwritten what no difference
    // text can carry: each pair of `s` whose texts hold a separator or a
    // character the reader refuses (held as the first value of its key), and
    // the name when it is such a text. Null when there is none, which is
    // also so when `s` gives such a key more than one value.
    const Node* closest_carrying(const BlockState& s, std::size_t limit = SIZE_MAX);
    // The latest entry that holds, as its keys' first values, each pair of
    // `s` that no difference text can add, and bears the name of `s` when
    // no difference text can write it; found in time that grows with `s`
    // alone. Null when there is none or the pairs' rarest holder is not one.
    const Node* latest_carrying(const BlockState& s);
    // The steps the last search took.
    std::size_t comparisons() const { return comparisons_; }
    // Whether a difference text can add every pair of `s`, and write its name.
    static bool carries_every_pair(const BlockState& s);
    static bool carries_name(const BlockState& s);

private:
    // Groups of more keys are walked entry by entry (masks are 32 bits).
    static constexpr std::size_t MAX_INDEXED_KEYS = 24;
    // At most this many subsets per entry: all of them for up to four keys
    // (the name counting as one more), else those that leave out at most
    // three, two or one of them, which is enough to find the best base of a
    // state among its close relatives. A group is walked when an entry that
    // agrees on fewer could still be as close.
    static constexpr std::size_t MAX_SUBSETS = 32;

    struct Group {
        std::vector<std::uint32_t> keys;        // distinct, ascending ids
        std::vector<std::size_t> removal;       // |key| + 1, times the key's pairs
        std::size_t key_cost = 0;               // their sum: removing them all
        bool indexed = false;
        int dropped = 0;  // keys a kept subset may leave out
        std::vector<Node*> members;
        // Each member's name and first values, side by side, so that a walk
        // reads memory in order.
        std::vector<std::uint32_t> names, values;
    };
    // The groups holding a key (see groups_of_key_).
    // Groups by their key_cost: each cost held, ascending, with its
    // groups in the order they came.
    struct ByCost {
        std::vector<std::size_t> costs;
        std::vector<std::vector<std::uint32_t>> at_cost;
        void add(std::uint32_t gi, std::size_t key_cost) {
            const auto it = std::lower_bound(costs.begin(), costs.end(), key_cost);
            const auto i = static_cast<std::size_t>(it - costs.begin());
            if (it == costs.end() || *it != key_cost) {
                costs.insert(it, key_cost);
                at_cost.emplace(at_cost.begin() + static_cast<std::ptrdiff_t>(i));
            }
            at_cost[i].push_back(gi);
        }
    };
    // The groups holding a key, in the order they came, and the largest
    // removal of the key in them. Sorted by cost only once a search needs
    // them so, and kept so after: most keys of a state's own never are.
    struct KeyGroups {
        std::vector<std::uint32_t> in_order;
        std::size_t most_removal = 0;
        std::unique_ptr<ByCost> by_cost;
        void add(std::uint32_t gi, std::size_t key_cost, std::size_t removal) {
            in_order.push_back(gi);
            most_removal = std::max(most_removal, removal);
            if (by_cost) by_cost->add(gi, key_cost);
        }
        const ByCost& sorted(const std::vector<std::size_t>& key_cost_of) {
            if (!by_cost) {
                by_cost = std::make_unique<ByCost>();
                for (const std::uint32_t gi : in_order) by_cost->add(gi, key_cost_of[gi]);
            }
            return *by_cost;
        }
    };
    static constexpr std::uint32_t NO_CURSOR = UINT32_MAX;
    static constexpr std::size_t CURSOR_RUN = 16;  // groups a list ranks each time it comes off the heap
    struct Pending {
        std::size_t least;
        std::uint32_t group;
        std::uint32_t cursor;
        bool operator>(const Pending& o) const {
            return least != o.least ? least > o.least : group != o.group ? group > o.group : cursor > o.cursor;
        }
    };
    // Where a key's list stands in a search.
    struct Cursor {
        const ByCost* list;
        std::size_t cost = 0, at = 0;  // the place in list->at_cost
    };
    // Subsets of a group's keys are masks: bit 0 the name, bit i + 1 key i.
    // Each slot holds the earliest entry with its values on its
    // subset, and the hash of group, mask and those values; the entry itself
    // tells the values, so no key is stored.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t mask = 0;
        Node* node = nullptr;
    };
    static std::uint32_t subset_hash(std::uint32_t group, std::uint32_t mask, std::uint32_t name,
                                     const std::uint32_t* values);
    static bool holds(const Node* n, std::uint32_t group, std::uint32_t mask, std::uint32_t name,
                      const std::uint32_t* values);
    Node* first_with(std::uint32_t group, std::uint32_t mask, std::uint32_t name, const std::uint32_t* values) const;
    void offer(Node* n, std::uint32_t mask);

    // A state to compare against, its texts as numbers. A base whose first
    // value of a key is one of the target's values for it saves that value's
    // pairs, |k| + |v| + 2 each.
    struct Option {
        std::uint32_t value;
        std::size_t saved;
    };
    struct TargetKey {
        std::uint32_t key;
        std::size_t first, count;  // its options, in `options`
        std::size_t most;          // the largest saving among them
        bool required = false;     // a base must hold its one value first
    };
    struct Target {
        std::uint32_t name;
        std::size_t name_size;
        std::vector<TargetKey> keys;  // by key
        std::vector<Option> options;
        std::size_t weight = 0;       // the cost of writing every pair
    };
    // One search: its target, the best entry so far and the comparisons left.
    struct Search {
        Target t;
        bool same_name;
        std::size_t left;
        std::size_t required = 0;  // keys marked required in `t`
        const Node* best = nullptr;
        std::size_t best_len = SIZE_MAX;
        // The most that sharing the target's keys can save a group: each
        // key's largest removal and its largest saving of a held value.
        std::size_t gain = 0;
        // Groups that share no key, by their key_cost: all of them, and
        // those holding the name; the next of each and the one on the heap.
        struct Chain {
            std::set<std::pair<std::size_t, std::uint32_t>>::const_iterator next, end;
            std::size_t name_cost = 0;
            std::uint32_t on_heap = UINT32_MAX;
        } apart, named;
        bool spend(std::size_t n = 1) {
            if (left < n) return left = 0, false;
            return left -= n, true;
        }
    };

    std::uint32_t intern(const std::string& text);
    Target target_of(const BlockState& s);
    const Node* search(const BlockState& s, bool same_name, bool carrying, std::size_t limit);
    bool require_carried(Search& q, const BlockState& s) const;
    void index(Node* n);

    // The steps of `closest`; those that charge the budget return false
    // once it is spent.
    void consider(Search& q, const Node* n, std::size_t len) const;
    void measure_start(Search& q, const Node* start);
    bool share_keys(Search& q, const Group& g, std::size_t& none_saved);
    std::size_t length_in_group(const Search& q, const Group& g, std::size_t m, std::size_t none_saved) const;
    bool measure(Search& q, const Group& g, std::size_t m, std::size_t none_saved);
    void rank_groups(Search& q);
    // Puts the group on the heap, or at its end while the heap is not yet made.
    bool rank(Search& q, std::uint32_t gi, bool heap);
    bool rank_once(Search& q, std::uint32_t gi, bool heap);
    bool wait(Search& q, std::uint32_t c);
    bool advance(Search& q, std::uint32_t c);
    bool push(Search& q, Pending p);
    void push_next(Search& q, Search::Chain& chain);
    void search_group(Search& q, std::uint32_t gi);
    bool look_up(Search& q, std::uint32_t gi, std::uint32_t sub, std::size_t none_saved, const TargetKey* const* at);
    bool outside_subsets_could_tie(const Search& q, const Group& g, std::uint32_t shared, const TargetKey* const* at,
                                   std::size_t none_saved) const;
    void walk(Search& q, const Group& g, std::size_t none_saved);

    std::size_t budget_;
    std::size_t comparisons_ = 0;
    Map map_;
    // The earliest entry, and the earliest of each name: where a search starts.
    const Node* first_ = nullptr;
    std::unordered_map<std::uint32_t, const Node*> first_of_name_;

    // Every name, key and value text met, numbered, with its length and
    // whether a difference text can carry it as a key and as a value.
    std::unordered_map<std::string, std::uint32_t> text_ids_;
    std::vector<std::uint32_t> text_sizes_;
    std::vector<std::uint8_t> text_flags_;

    std::vector<Group> groups_;
    // What ranking reads of each group, side by side: its key_cost, its key
    // count, then each key with its removal; where each group's begins.
    std::vector<std::uint32_t> rank_data_;
    std::vector<std::size_t> rank_at_;
    // By key text: the groups holding it by key_cost, each cost's in the
    // order they came, with their count and the key's largest removal in
    // any of them; by name, the groups holding it by key_cost and place.
    std::vector<KeyGroups> groups_of_key_;
    // By name and key text (as pair_id): the groups holding both, made once
    // a search for the name asks for them; and each group with each name
    // its members bear.
    std::unordered_map<std::uint64_t, KeyGroups> named_groups_of_key_;
    std::unordered_set<std::uint64_t> group_names_;
    std::unordered_map<std::uint32_t, std::set<std::pair<std::size_t, std::uint32_t>>> named_by_key_cost_;
    // Each group's key_cost, by group.
    std::vector<std::size_t> key_cost_of_;
    // Every group by its key_cost, then its place.
    std::set<std::pair<std::size_t, std::uint32_t>> by_key_cost_;
    // Per search: the groups ranked, and those searched, bear its mark.
    std::vector<std::uint32_t> ranked_, searched_;
    std::uint32_t mark_ = 0;
    std::unordered_map<std::string, std::uint32_t> group_of_keys_;
    std::vector<Slot> slots_;  // a power of two long, at most half full
    std::size_t slots_used_ = 0;
    // Per search: what waits on the heap, and where each key's list stands.
    std::vector<Pending> order_;
    std::vector<Cursor> cursors_;
    std::vector<KeyGroups*> lists_;
    // By text, for the target's keys: the place among them (else -1), all
    // bits set (else none) and the most a value of it saves (else 0).
    struct KeyMark {
        std::int32_t place = -1;
        std::uint32_t held = 0;
        std::uint32_t most = 0;
        std::uint32_t required = 0;
    };
    std::vector<KeyMark> target_key_;
    // The group's keys that the target holds, those it gives one value
    // first: the key's place in the group, its first option and all of them.
    struct SharedKey {
        std::size_t i;
        std::uint32_t value;
        std::size_t saved;
        const TargetKey* tk;
    };
    std::vector<SharedKey> shared_;
    std::size_t single_options_ = 0;
    std::size_t measure_cost_ = 0;  // one plus the options a member's values are compared with
    // Of the group searched, the required keys' places and values, whether
    // it holds them all, and the subset bits a look-up must hold.
    std::vector<std::pair<std::size_t, std::uint32_t>> required_at_;
    bool holds_required_ = true;
    std::uint32_t needed_bits_ = 0;
    // Every pair some entry holds as its key's first value.
    std::unordered_set<std::uint64_t> first_held_;
    // The pairs that no difference text can add which some entry holds, with
    // the latest such entry and how many hold it.
    struct Holders {
        const Node* latest = nullptr;
        std::size_t count = 0;
    };
    std::unordered_map<std::uint64_t, Holders> uncarried_held_;
};

}  // namespace quarrix
