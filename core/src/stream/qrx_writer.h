// Writer of the QRX compact format: fills gaps with air runs, defines each
// new state on first use (the first in full, later ones as the shortest
// difference from an earlier entry) and writes one run per stretch of equal
// states at consecutive positions of one list. Only definitions that the
// reader turns back into the very same state are written: where the shortest
// difference would not, the shortest text that does, and a state that no
// text can carry is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/boundary.h"
#include "io/byte_source.h"
#include "stream/stream.h"

namespace quarrix {

class QRXSchematicOutputStream final : public SchematicOutputStream {
public:
    // Takes the sink over and copies the box; writes nothing yet.
    QRXSchematicOutputStream(std::unique_ptr<ByteSink> writer, AxisOrder axis_order, const Boundary& boundary);
    QRXSchematicOutputStream(std::unique_ptr<ByteSink> writer, const Boundary& boundary, AxisOrder axis_order)
        : QRXSchematicOutputStream(std::move(writer), axis_order, boundary) {}

    // Returns the positions covered so far.
    Result<std::size_t> write(std::span<const Block> blocks) override;
    // Writes the header if no write came first, so that an empty structure
    // keeps its box, then flushes the output; later writes are refused.
    Status complete() override;

private:
    // Pairs of texts as numbers (see intern), so that comparing them is cheap.
    using IdPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // A palette entry: its key, its pairs as numbers, and a mark for picking
    // among equal bases.
    struct Entry {
        std::int32_t key;
        IdPairs pairs;
        mutable std::uint64_t mark = 0;
    };
    using Palette = std::unordered_map<StateRef, Entry, StateRefHash, StateRefEq>;
    using Node = Palette::value_type;
    // How a new state is defined: in full (base_key 0) or as a difference
    // from the entry `base_key`, after a helper entry when one is needed
    // (defined in full under the next key, which is then the base).
    struct Plan {
        StateRef helper;
        std::int32_t base_key = 0;
        std::string text;
    };

    Status write_header();
    Status write_palette_id_with_rle(const StateRef& state, std::int32_t run);
    Status put(const std::string& bytes);

    // The entry from which `length` (of the pairs' part of a difference
    // text) plus the name, when it differs, is least; `pick` chooses among
    // equally short ones. Never null: the palette is not empty.
    template <class Length, class Pick>
    const Node* shortest(const BlockState& s, Length length, Pick pick);
    // The entry whose difference text towards `s` is shortest, the first in
    // the palette's order among equally short ones.
    const Node* closest_entry(const BlockState& s);
    // The entry with the shortest text that keeps the pairs' order, the
    // earliest among equally short ones; for a state without repeated keys.
    const Node* closest_in_order(const BlockState& s);
    // A definition of `s` that the reader turns back into `s` itself: the
    // closest entry's difference when it does, else the shortest encoding
    // that does, else one from a new entry holding only the name.
    Result<Plan> plan_for(const StateRef& s);
    void add_entry(const StateRef& s, std::int32_t key);

    std::unique_ptr<ByteSink> writer_;
    Palette palette_;
    Boundary boundary_;
    std::uint64_t cursor_ = 0;
    bool header_written_ = false;
    bool closed_ = false;
    AxisOrder axis_order_;

    // The entries by name, and by their list of pairs: the shortest
    // difference is found among the entries of the same name, and only when
    // the name itself would be shorter does it look at the others, one list
    // of pairs at a time.
    std::unordered_map<std::string, std::vector<const Node*>> by_name_;
    // The entries of one list of pairs, with the sizes that bound the
    // difference texts from them (see shortest()).
    struct PairGroup {
        std::size_t weight;      // sum of |key| + |value| + 2 over the pairs
        std::size_t key_weight;  // sum of |key| + 1, or 0 with repeated keys
        std::vector<const Node*> members;
    };
    std::vector<PairGroup> pair_groups_;
    std::unordered_map<std::string, std::size_t> group_of_pairs_;
    std::uint64_t stamp_ = 0;
    // Every key and value text met, numbered, with its length in bytes.
    std::unordered_map<std::string, std::uint32_t> text_ids_;
    std::vector<std::size_t> text_sizes_;
    IdPairs intern(const Properties& pairs);
    auto text_size() const {
        return [this](std::uint32_t id) { return text_sizes_[id]; };
    }
    std::vector<const Node*> ties_;

    // Offset of a position from the box's corner on each nesting level
    // (outer, middle, inner), counted with wrapping like the box walk.
    int axis_[3];
    std::uint32_t size_[3];
    // The linear index of a position in the box, or -1 when it lies outside.
    std::int64_t index_of(const BlockPosition& p) const;

    // The entry last used: consecutive runs often share a state.
    const BlockState* last_state_ = nullptr;
    std::int32_t last_key_ = 0;
    std::string scratch_;  // bytes of the command being written
};

}  // namespace quarrix
