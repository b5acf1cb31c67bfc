// Writer of Mojang structure files: keeps every block until `complete`, then
// writes the box densely (gaps as air) as one NBT tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/block_state.h"
#include "common/boundary.h"
#include "common/result.h"
#include "io/byte_source.h"
#include "stream/stream.h"

namespace quarrix {

inline constexpr std::int32_t MOJANG_DATA_VERSION = 3465;

class MojangSchematicOutputStream final : public SchematicOutputStream {
public:
    // The structure spans `boundary` (the source's box) when given, else
    // the box of the blocks written; positions are stored relative to its
    // minimum corner.
    explicit MojangSchematicOutputStream(std::unique_ptr<ByteSink> writer,
                                         std::optional<Boundary> boundary = std::nullopt);

    // Records the blocks; the last block at a position wins. Never fails.
    Result<std::size_t> write(std::span<const Block> blocks) override;
    // Writes the whole structure and flushes the sink.
    Status complete() override;

    // The state's palette index, adding an entry on first sight.
    std::uint32_t palette_idx_from_state(const StateRef& state);

    // Refuses a box whose dense "blocks" list, one entry per position, would
    // not fit one NBT list. `save` asks before it creates the file.
    static Status check_box(const Boundary& box);

private:
    struct PaletteEntry {
        std::string name;
        std::optional<std::unordered_map<std::string, std::string>> properties;
    };
    // One written block; the log keeps them in the order written.
    struct Record {
        std::int32_t x, y, z;
        std::uint32_t index;
    };

    Status write_structure();
    // Sorts the log into the XYZ walk of `box`, which holds every record,
    // and keeps only the last record written at each position.
    void sort_and_dedupe(const Boundary& box);

    std::unique_ptr<ByteSink> writer_;
    std::vector<PaletteEntry> palette_;
    // Position -> palette index, as a log of writes resolved at the end: a
    // later record at the same position replaces the earlier one. Appending
    // is far cheaper per block than a hash map; the log is folded when it
    // outgrows the box, which only repeated positions can make it do.
    std::vector<Record> blocks_;
    std::unordered_map<StateRef, std::uint32_t, StateRefHash, StateRefEq> palette_indices_;
    // Recent states by handle address, to skip the content hash on repeats.
    // Handles are held, so an address cannot be reused while cached.
    struct StateSlot {
        StateRef state;
        std::uint32_t index = 0;
    };
    static constexpr std::size_t kStateSlots = 16;
    StateSlot state_cache_[kStateSlots];
    Boundary boundary_;
    bool has_box_ = false;  // boundary_ is a box, not the empty start
};

}  // namespace quarrix
