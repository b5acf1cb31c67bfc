// Writer of the QRX compact format: fills gaps with air runs, defines each
// new state on first use (the first in full, later ones as the shortest
// difference from an earlier entry) and writes one run per stretch of equal
// states at consecutive positions of one list.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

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
    // Flushes the output; later writes are refused.
    Status complete() override;

private:
    Status write_header();
    Status write_palette_id_with_rle(const StateRef& state, std::int32_t run);
    Status put(const std::string& bytes);

    std::unique_ptr<ByteSink> writer_;
    std::unordered_map<StateRef, std::int32_t, StateRefHash, StateRefEq> palette_;
    Boundary boundary_;
    std::uint64_t cursor_ = 0;
    bool header_written_ = false;
    bool closed_ = false;
    AxisOrder axis_order_;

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
