// Reader of Mojang structure files. It never builds the NBT tree: the first
// `read` or `boundary` pulls the whole input through the streaming parser,
// keeps the blocks in a store under their palette numbers, and later reads
// walk that store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/boundary.h"
#include "common/result.h"
#include "io/byte_source.h"
#include "nbt/nbt_stream.h"
#include "store/lazy_palette_store.h"
#include "stream/stream.h"

namespace quarrix {

class MojangSchematicInputStream final : public SchematicInputStream {
public:
    explicit MojangSchematicInputStream(std::unique_ptr<ByteSource> source);

    Result<ReadCount> read(std::vector<Block>& out, std::size_t max) override;
    Result<std::optional<Boundary>> boundary() override;

    // Parses the input once; a failure is reported by the first call only.
    Status ensure_header_read();
    Status parse_header();

private:
    Status read_size_list();
    Status read_palette_list();
    Status read_blocks_list();
    void ensure_store();

    nbt::StreamParser parser_;
    std::int32_t size_x_ = 0, size_y_ = 0, size_z_ = 0;
    std::optional<LazyPaletteBlockStoreWrapper> store_;
    // Positions of the store's sparse walk already handed out by `read`.
    std::uint64_t consumed_ = 0;
    bool header_read_ = false;
    std::optional<std::string> header_failure_;
    bool palette_given_ = false;
    // Positions of the store's whole box already walked, counted in 128 bits
    // because a box can hold up to (2^31 - 1)^3 positions.
    unsigned __int128 walked_ = 0;
};

}  // namespace quarrix
