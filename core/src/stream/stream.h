// The reader and writer interfaces every format implements, with the shared
// bulk operations built on `read` and `write`.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/boundary.h"
#include "common/result.h"
#include "store/blockstore.h"

namespace quarrix {

// Outcome of SchematicInputStream::read: a count (0 does not mean the end),
// or nothing for the end of the stream; the error side of Result otherwise.
using ReadCount = std::optional<std::size_t>;
inline constexpr ReadCount END_OF_STREAM = std::nullopt;

inline constexpr std::size_t BATCH_SIZE = 4096;

class SchematicOutputStream;

class SchematicInputStream {
public:
    virtual ~SchematicInputStream() = default;

    // Appends at most `max` blocks to `out`, never touching what it held.
    virtual Result<ReadCount> read(std::vector<Block>& out, std::size_t max) = 0;
    // A new list of at most n blocks, or nothing at the end.
    Result<std::optional<std::vector<Block>>> read_next(std::size_t n);
    // Moves every remaining block into `writer`, completes and releases it.
    Status transfer_into(std::unique_ptr<SchematicOutputStream> writer);
    Status read_to_end(BlockStore& store);
    Result<std::vector<Block>> read_to_end_into_vec();
    // The same blocks as read, one list per read: no step copies or frees
    // them all at once, so a caller can keep answering the interrupt poll.
    Result<std::vector<std::vector<Block>>> read_to_end_in_batches();
    virtual Result<std::optional<Boundary>> boundary() = 0;
    // The axis order in which `read` yields its blocks, so that a writer
    // bound to one order can take them: XYZ but for QRX, whose header names
    // it (known once `boundary` has answered).
    virtual AxisOrder block_order() const { return AxisOrder::XYZ; }
};

class SchematicOutputStream {
public:
    virtual ~SchematicOutputStream() = default;

    virtual Result<std::size_t> write(std::span<const Block> blocks) = 0;
    Status write_all(const BlockStore& store);
    virtual Status complete() = 0;
};

}  // namespace quarrix
