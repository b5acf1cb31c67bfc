// Writer of the QRX compact format: fills gaps with air runs, defines each
// new state on first use (the first in full, later ones as the shortest
// difference from an earlier entry) and writes one run per stretch of equal
// states at consecutive positions of one list. Only definitions that the
// reader turns back into a state of the same text form (name and sorted
// pairs) are written: where the shortest difference would not, another text
// that does, and a state that no text can carry is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/boundary.h"
#include "io/byte_source.h"
#include "stream/qrx_palette.h"
#include "stream/stream.h"

namespace quarrix {

class QRXSchematicOutputStream final : public SchematicOutputStream {
public:
    // Takes the sink over and copies the box; writes nothing yet. `budget`
    // bounds the planning of each new state (see QrxPalette).
    QRXSchematicOutputStream(std::unique_ptr<ByteSink> writer, const Boundary& boundary, AxisOrder axis_order,
                             std::size_t budget = QrxPalette::SEARCH_BUDGET);

    // Returns the positions covered so far.
    Result<std::size_t> write(std::span<const Block> blocks) override;
    // Writes the header if no write came first, so that an empty structure
    // keeps its box, then flushes the output; later writes are refused.
    Status complete() override;

private:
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

    // A definition of `s` that the reader turns back into a state of the
    // same text form: the closest entry's difference when it does, else the
    // shortest of a few others that do, else one from a new entry holding
    // only the name. The searches and the texts tried share the palette's
    // budget, so that a state costs at most so much however large the
    // palette; the last resorts are found without a search and always tried.
    Result<Plan> plan_for(const StateRef& s);

    std::unique_ptr<ByteSink> writer_;
    QrxPalette palette_;
    Boundary boundary_;
    std::uint64_t cursor_ = 0;
    bool header_written_ = false;
    bool closed_ = false;
    AxisOrder axis_order_;

    // Offset of a position from the box's corner on each nesting level
    // (outer, middle, inner), counted with wrapping like the box walk.
    int axis_[3];
    std::uint32_t size_[3];
    bool fits_ = true;  // fewer than 2^31 positions
    // The linear index of a position in the box, or -1 when it lies outside.
    std::int64_t index_of(const BlockPosition& p) const;

    // The entry last used: consecutive runs often share a state.
    const BlockState* last_state_ = nullptr;
    std::int32_t last_key_ = 0;
    std::string scratch_;  // bytes of the command being written
};

}  // namespace quarrix
