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
    explicit MojangSchematicOutputStream(std::unique_ptr<ByteSink> writer);

    // Records the blocks; the last block at a position wins. Never fails.
    Result<std::size_t> write(std::span<const Block> blocks) override;
    // Writes the whole structure and flushes the sink.
    Status complete() override;

    // The state's palette index, adding an entry on first sight.
    std::uint32_t palette_idx_from_state(const StateRef& state);

private:
    struct PaletteEntry {
        std::string name;
        std::optional<std::unordered_map<std::string, std::string>> properties;
    };
    struct PositionHash {
        std::size_t operator()(const BlockPosition& p) const noexcept;
    };

    Status write_structure();

    std::unique_ptr<ByteSink> writer_;
    std::vector<PaletteEntry> palette_;
    // Position -> palette index; the entry's "pos" is the key itself.
    std::unordered_map<BlockPosition, std::uint32_t, PositionHash> blocks_;
    std::unordered_map<StateRef, std::uint32_t, StateRefHash, StateRefEq> palette_indices_;
    Boundary boundary_;
};

}  // namespace quarrix
