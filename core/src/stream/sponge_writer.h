// Writer of Sponge schematics in the version 3 layout.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "common/boundary.h"
#include "common/result.h"
#include "io/byte_source.h"
#include "store/paged_store.h"
#include "stream/stream.h"

namespace quarrix {

class SpongeSchematicOutputStream final : public SchematicOutputStream {
public:
    // Collects blocks inside `boundary`; nothing reaches `writer` before
    // complete.
    SpongeSchematicOutputStream(std::unique_ptr<ByteSink> writer, const Boundary& boundary);

    Result<std::size_t> write(std::span<const Block> blocks) override;
    // Numbers the states, then writes the tree with its block data encoded
    // piece by piece, and flushes the sink.
    Status complete() override;

private:
    Status write_tree();

    std::unique_ptr<ByteSink> writer_;
    PagedBlockStore store_;
    Boundary boundary_;
};

}  // namespace quarrix
