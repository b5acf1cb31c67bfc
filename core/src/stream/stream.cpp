/*
 * Builds the bulk operations of both stream interfaces on the virtual `read` and `write`. Each
 * loop moves up to BATCH_SIZE blocks per step and polls InterruptCheck before each step, returning
 * interruption() when it fires. read_to_end_into_vec first gathers whole batches through
 * read_to_end_in_batches, then joins them. transfer_into owns the writer, and calls complete only
 * once the reader reports the end. write_all walks a store in XYZ order and skips positions
 * without a state.
 */
#include "stream/stream.h"

#include <algorithm>
#include <iterator>

#include "common/interrupt.h"

namespace quarrix {

namespace {
// read_next reserves room for what it is asked, but an absurd count must not
// turn into an absurd allocation before the reader has said anything.
constexpr std::size_t kMaxReserve = std::size_t{1} << 16;
}  // namespace

Result<std::optional<std::vector<Block>>> SchematicInputStream::read_next(std::size_t n) {
    std::vector<Block> out;
    // The reserve is capped, not the read: n = 1,000,000 reserves 65,536 slots, and the vector
    // still grows if `read` appends more.
    out.reserve(std::min(n, kMaxReserve));
    auto got = read(out, n);
    if (!got) return got.failure();
    // Only END_OF_STREAM yields an empty optional; a read of zero blocks still returns an empty
    // list.
    if (*got == END_OF_STREAM) return std::optional<std::vector<Block>>{};
    return std::optional<std::vector<Block>>{std::move(out)};
}

Status SchematicInputStream::transfer_into(std::unique_ptr<SchematicOutputStream> writer) {
    InterruptCheck interrupt;
    for (;;) {
        // The poll is weighted by one batch's worth of work and runs before every read.
        if (interrupt(BATCH_SIZE)) return interruption();
        std::vector<Block> batch;
        auto got = read(batch, BATCH_SIZE);
        if (!got) {
            // On a failed read the batch and the writer are dropped before the failure returns, so
            // the writer is destroyed without complete.
            batch.clear();
            writer.reset();
            return got.failure();
        }
        if (*got == END_OF_STREAM) {
            batch.clear();
            // The only place complete is called; its status is returned after the writer is
            // released.
            Status completed = writer->complete();
            writer.reset();
            return completed;
        }
        // The smaller of the reported count and the appended length bounds the span. With a count
        // of 4096 and 4000 appended blocks, only 4000 are passed.
        const std::size_t n = std::min(**got, batch.size());
        auto written = writer->write(std::span<const Block>(batch.data(), n));
        if (!written) {
            batch.clear();
            writer.reset();
            return written.failure();
        }
    }
}

Status SchematicInputStream::read_to_end(BlockStore& store) {
    InterruptCheck interrupt;
    for (;;) {
        if (interrupt(BATCH_SIZE)) return interruption();
        std::vector<Block> batch;
        auto got = read(batch, BATCH_SIZE);
        if (!got) return got.failure();
        if (*got == END_OF_STREAM) return success();
        // The reported count is passed to the store, not batch.size().
        auto inserted = store.insert(batch, 0, **got);
        if (!inserted) return inserted;
    }
}

Result<std::vector<std::vector<Block>>> SchematicInputStream::read_to_end_in_batches() {
    std::vector<std::vector<Block>> batches;
    InterruptCheck interrupt;
    for (;;) {
        if (interrupt(BATCH_SIZE)) return interruption();
        std::vector<Block> batch;
        auto got = read(batch, BATCH_SIZE);
        if (!got) return got.failure();
        if (*got == END_OF_STREAM) return batches;
        // Zero-block reads neither end the loop nor leave empty lists in the result.
        if (!batch.empty()) batches.push_back(std::move(batch));
    }
}

Result<std::vector<Block>> SchematicInputStream::read_to_end_into_vec() {
    auto batches = read_to_end_in_batches();
    if (!batches) return batches.failure();
    std::size_t total = 0;
    for (const auto& batch : *batches) total += batch.size();
    // One allocation of the final size, touched and filled batch by batch:
    // a growing vector would copy millions of blocks in one step.
    std::vector<Block> result;
    result.reserve(total);
    InterruptCheck interrupt;
    for (auto& batch : *batches) {
        // Polled once per batch, weighted by that batch's length.
        if (interrupt(batch.size())) return interruption();
        result.insert(result.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        // Swapping with an empty vector frees each batch once its blocks are moved, so the batches
        // shrink as `result` fills.
        std::vector<Block>().swap(batch);
    }
    return result;
}

Status SchematicOutputStream::write_all(const BlockStore& store) {
    auto blocks = store.iterate_blocks(AxisOrder::XYZ);
    std::vector<Block> batch;
    batch.reserve(BATCH_SIZE);
    InterruptCheck interrupt;
    while (auto pair = blocks->next()) {
        if (interrupt()) return interruption();
        // Positions whose state is empty are not written.
        if (!pair->second) continue;
        batch.push_back(Block{std::move(pair->second), pair->first});
        if (batch.size() == BATCH_SIZE) {
            auto written = write(batch);
            if (!written) return written.failure();
            batch.clear();
        }
    }
    // The iterator is released before the last partial batch is written.
    blocks.reset();
    // With 10,000 blocks, the loop writes two full batches of 4096, and the remaining 1,808 are
    // written below.
    if (batch.empty()) return success();
    auto written = write(batch);
    if (!written) return written.failure();
    return success();
}

}  // namespace quarrix
