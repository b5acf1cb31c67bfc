// Reader for MCEdit schematics: an NBT tree whose blocks are legacy numeric
// identifiers with 4-bit data values, in parallel byte arrays laid out YZX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/boundary.h"
#include "common/result.h"
#include "io/byte_source.h"
#include "store/paged_store.h"
#include "stream/stream.h"

namespace quarrix {

class MCEditSchematicInputStream final : public SchematicInputStream {
public:
    explicit MCEditSchematicInputStream(std::unique_ptr<ByteSource> reader);

    Result<ReadCount> read(std::vector<Block>& out, std::size_t max) override;
    Result<std::optional<Boundary>> boundary() override;

    // The header step: parses the whole tree, resolves every position and
    // fills the store. Runs once, on the first read or boundary.
    Status read_nbt();

    // Blocks[i] plus 256 times the AddBlocks nibble of i (low nibble for even
    // i, high for odd). Nibbles past the end of a short AddBlocks count as 0.
    static std::int32_t read_block_id(std::span<const std::int8_t> blocks, std::size_t i,
                                      const std::vector<std::int8_t>* add_blocks);

private:
    Status ensure_header();

    std::unique_ptr<ByteSource> reader_;
    std::unique_ptr<PagedBlockStore> store_;
    std::uint64_t consumed_ = 0;
    std::optional<Boundary> boundary_;
    bool header_read_ = false;

    // The walk over the store's filled cells, kept across calls so each call
    // resumes where the last one stopped; air_ tells, by palette id, which
    // states are never handed out.
    std::unique_ptr<OccupiedWalk> walk_;
    std::vector<bool> air_;
    bool walk_done_ = false;
};

}  // namespace quarrix
