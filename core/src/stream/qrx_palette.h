// The QRX writer's palette: every state defined so far with its key, and an
// index that finds the entry whose difference text towards a new state is
// shortest without comparing against every entry. Among equally short
// entries it picks the first in the map's own iteration order, so that its
// choice is the one of a plain walk over the map, byte for byte.
//
// The length of a difference is the new name when it differs, plus each of
// the target's pairs that the base lacks (or holds with another value), plus
// each key of the base that the target lacks. Entries are grouped by their
// set of keys; within a group the cost falls by the weight of each key the
// entry agrees on with the target, the name counting as one more key. Each
// group keeps, for subsets of its keys and each set of values on them, the
// first entry (in map order) with those values: the best entry agrees
// exactly on some subset, so looking up the target's values on each subset
// finds it. Groups of few keys keep every subset, larger ones those that
// leave out a few keys, and are walked when an entry agreeing on fewer could
// still be as close. A repeated key counts once for agreeing (its first
// value, as the difference reads it) and as often as it stands for
// removing. Groups of very many keys are compared one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/block_state.h"

namespace quarrix {

class QrxPalette {
public:
    using Key = std::int32_t;
    using IdPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Entry {
        Key key = 0;
        std::uint32_t name = 0;  // texts as numbers (see intern)
        IdPairs pairs;
        std::uint32_t group = 0;
        std::vector<std::uint32_t> values;  // the first value of each of the group's keys
        // Where the map's walk meets it: buckets come in runs, the run's
        // place, then the place within the run, decide.
        std::size_t bucket = 0;
        std::int64_t within = 0;
    };
    using Map = std::unordered_map<StateRef, Entry, StateRefHash, StateRefEq>;
    using Node = Map::value_type;

    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }
    const Map& entries() const { return map_; }
    const Node* find(const StateRef& s) const {
        auto it = map_.find(s);
        return it == map_.end() ? nullptr : &*it;
    }

    void add(const StateRef& s, Key key);

    // The entry whose difference text towards `s` is shortest, the first in
    // the map's order among equally short ones; null only when there is none
    // (an empty palette, or no entry named as `s` when `same_name` is set).
    const Node* closest(const BlockState& s, bool same_name = false);

    // The entries holding the first pair of `s` that no difference text can
    // add (its texts hold a separator or a character the reader refuses);
    // empty when `s` has no such pair.
    std::vector<const Node*> holding_uncarried(const BlockState& s) const;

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
    };
    // Subsets of a group's keys are masks: bit 0 the name, bit i + 1 key i.
    // Each slot holds the first entry (in map order) with its values on its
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
    void clear_slots();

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
    };
    struct Target {
        std::uint32_t name;
        std::size_t name_size;
        IdPairs pairs;
        std::vector<TargetKey> keys;  // by key
        std::vector<Option> options;
        std::size_t weight = 0;       // the cost of writing every pair
    };

    std::uint32_t intern(const std::string& text);
    Target target_of(const BlockState& s);
    std::size_t length(const Node& n, const Target& t) const;
    bool before(const Node* a, const Node* b) const;

    void track_order(Node* n);
    void renumber();
    void index(Node* n);

    Map map_;

    // Every name, key and value text met, numbered, with its length and
    // whether a difference text can carry it as a key and as a value.
    std::unordered_map<std::string, std::uint32_t> text_ids_;
    std::vector<std::uint32_t> text_sizes_;
    std::vector<std::uint8_t> text_flags_;

    std::vector<Group> groups_;
    std::unordered_map<std::string, std::uint32_t> group_of_keys_;
    std::vector<Slot> slots_;  // a power of two long, at most half full
    std::size_t slots_used_ = 0;
    // Per search: each group's least cost, its cost with no pair saved, its index.
    std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>> order_;
    std::unordered_map<std::uint64_t, std::vector<const Node*>> holders_;

    // The map's order as runs of buckets: the place of each bucket's run.
    std::vector<std::int64_t> run_rank_;
    std::int64_t front_ = 0;
    std::size_t tracked_buckets_ = 0;
    // Cleared if the map ever orders its nodes otherwise than as runs with
    // new nodes first: then every search walks the map.
    bool order_known_ = true;
};

}  // namespace quarrix
