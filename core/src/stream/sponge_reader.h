// Reader of Sponge schematics: the version 3 layout (tags inside a
// "Schematic" compound) and the older flat layout (tags in the root).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/boundary.h"
#include "common/result.h"
#include "io/byte_source.h"
#include "nbt/nbt_tree.h"
#include "store/lazy_palette_store.h"
#include "stream/stream.h"

namespace quarrix {

class SpongeSchematicInputStream final : public SchematicInputStream {
public:
    // Takes the decompressed input; nothing is read until the first
    // read or boundary call.
    explicit SpongeSchematicInputStream(std::unique_ptr<ByteSource> reader);
    // The walk points into the store, so the reader stays where it was made.
    SpongeSchematicInputStream(const SpongeSchematicInputStream&) = delete;
    SpongeSchematicInputStream& operator=(const SpongeSchematicInputStream&) = delete;

    // Yields the box's blocks in XYZ order, air left out.
    Result<ReadCount> read(std::vector<Block>& out, std::size_t max) override;
    Result<std::optional<Boundary>> boundary() override;

    // Header step: parses the tree, checks the sizes, takes the palette and
    // places the block data in the store.
    Status read_header();
    Status process_palette(const nbt::Compound& schematic);
    Status process_blocks(const nbt::Compound& schematic);

private:
    std::unique_ptr<ByteSource> reader_;
    std::optional<LazyPaletteBlockStoreWrapper> store_;
    std::optional<Boundary> boundary_;
    // Positions of the box, in XYZ order, that read has visited.
    std::uint64_t consumed_ = 0;
    bool header_read_ = false;

    // The walk over stored positions only (a declared box may be far larger
    // than its data); kept across calls so each call resumes where the last
    // one stopped. `pending_` holds a position whose lookup failed, retried
    // first by the next call.
    std::unique_ptr<OccupiedWalk> walk_;
    std::optional<BlockPosition> pending_;
    bool walk_done_ = false;
};

}  // namespace quarrix
