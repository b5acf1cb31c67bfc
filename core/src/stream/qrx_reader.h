// Reader of the QRX compact format: a var-int header (magic, version, the
// inclusive corners, a raw axis-order byte), then palette definitions and
// block/run commands that fill the box in the header's axis order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/boundary.h"
#include "io/byte_source.h"
#include "stream/stream.h"

namespace quarrix {

class BufferedSource;

inline constexpr std::uint64_t QRX_MAGIC = 0x5152584B5442;  // "QRXKTB"
inline constexpr std::int32_t QRX_VERSION = 1;

class QRXSchematicInputStream final : public SchematicInputStream {
public:
    // Takes the source over; reads nothing yet.
    explicit QRXSchematicInputStream(std::unique_ptr<ByteSource> reader);

    Result<ReadCount> read(std::vector<Block>& out, std::size_t max) override;
    Result<std::optional<Boundary>> boundary() override;
    AxisOrder block_order() const override { return axis_order_.value_or(AxisOrder::XYZ); }

    // The header's axis order, once the header has been read.
    std::optional<AxisOrder> axis_order() const { return axis_order_; }

private:
    // Each returns false with the message in err_.
    bool read_byte(std::uint8_t& b);
    // A command number starts where the input may end cleanly: then false
    // with end_ set.
    bool read_var_int(std::int32_t& v, bool command = false);
    bool read_var_long(std::uint64_t& v);
    bool read_string(std::string& s);
    bool read_axis_order(AxisOrder& order);
    bool read_header();
    // Reads commands up to the next block or run command. Returns false with
    // end_ set when the input ended cleanly before a command number.
    bool read_command();
    // The common stretch: block and run commands of known keys that lie
    // whole in the buffer, decoded in a loop on local copies. Appends at most
    // `room` blocks and returns their count; stops before anything else
    // (definitions, faults, a run that overfills the box, the buffer's end).
    std::size_t decode_runs_in_place(std::vector<Block>& out, std::size_t room);
    // The palette index of `key`, or -1 when no entry has it.
    std::ptrdiff_t palette_index(std::int32_t key) const {
        if (key < 2 || (key & 1) != 0) return -1;
        std::size_t i = static_cast<std::size_t>((key - 2) / 2);
        return i < palette_.size() ? static_cast<std::ptrdiff_t>(i) : -1;
    }
    void take_run(std::ptrdiff_t index, std::int32_t run) {
        current_ = static_cast<std::size_t>(index);
        current_air_ = palette_air_[current_];
        remaining_ = run;
    }
    Failure take_error() { return fail(std::move(err_)); }

    std::unique_ptr<ByteSource> reader_;
    BufferedSource* fast_ = nullptr;  // reader_ when it is a buffer, for byte reads
    // Keys are 2, 4, 6, ... in definition order, so entry i has key 2i + 2.
    std::vector<StateRef> palette_;
    // The entry of the latest block or run command (its palette index):
    // an index, so taking up a new run costs no reference count.
    std::size_t current_ = 0;
    std::uint64_t blocks_read_ = 0;
    std::optional<Boundary> boundary_;
    std::int32_t remaining_ = 0;
    bool header_read_ = false;
    std::optional<AxisOrder> axis_order_;

    // Marks an air entry's positions in an index chunk: passed over.
    static constexpr std::uint32_t AIR_INDEX = UINT32_MAX;
    // The box walk in the header's order, kept at position blocks_read_ so
    // each run piece resumes in place. Blocks are handed out a row of the
    // inner axis at a time: along a row only one coordinate moves, so the
    // per-block work is a store and an add.
    struct Walk {
        std::int32_t min[3];   // by nesting level: outer, middle, inner
        std::uint32_t size[3];
        std::int32_t BlockPosition::*axis[3];  // the coordinate of each level
        std::uint32_t off[3] = {0, 0, 0};
        BlockPosition cur;     // the position at `off`
        std::uint32_t unit[3] = {0, 0, 0};  // x, y, z step along the inner axis

        void init(const Boundary& b, AxisOrder order);
        // Builds the block in place where the compiler can: a temporary
        // would move its reference and then release an empty one.
        static void append(std::vector<Block>& out, const StateRef& state, BlockPosition&& p) {
#if defined(__cpp_aggregate_paren_init)
            out.emplace_back(state, std::move(p));
#else
            out.push_back(Block{state, p});
#endif
        }
        // Goes to the index-th position; past the end it stays put (callers
        // count positions against the volume and never take past it).
        void seek(std::uint64_t index, unsigned __int128 volume);
        // Appends `count` blocks of `state` at the next positions; only
        // while that many positions are left.
        void fill(std::vector<Block>& out, const StateRef& state, std::uint64_t count) {
            const std::uint32_t ux = unit[0], uy = unit[1], uz = unit[2];
            while (count > 0) {
                const std::uint32_t row_left = size[2] - off[2];
                const std::uint32_t k = count < row_left ? static_cast<std::uint32_t>(count) : row_left;
                std::uint32_t x = static_cast<std::uint32_t>(cur.x), y = static_cast<std::uint32_t>(cur.y),
                              z = static_cast<std::uint32_t>(cur.z);
                for (std::uint32_t n = 0; n < k; ++n) {
                    append(out, state, BlockPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                     static_cast<std::int32_t>(z)});
                    x += ux;
                    y += uy;
                    z += uz;
                }
                count -= k;
                if (k == row_left) {
                    next_row();
                } else {
                    off[2] += k;
                    cur = BlockPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                        static_cast<std::int32_t>(z)};
                }
            }
        }
        // The same over `count` positions whose palette indices are in
        // `index`; positions marked AIR_INDEX are passed over.
        void fill_indexed(std::vector<Block>& out, const std::uint32_t* index, std::size_t count,
                          const StateRef* states);
        // Skips `count` positions, the index-th being the next one after.
        void skip(std::uint64_t count, std::uint64_t index, unsigned __int128 volume) {
            if (count < size[2] - off[2]) {
                off[2] += static_cast<std::uint32_t>(count);
                cur.*axis[2] = static_cast<std::int32_t>(static_cast<std::uint32_t>(cur.*axis[2]) +
                                                         static_cast<std::uint32_t>(count));
            } else {
                seek(index, volume);
            }
        }
        // From the end of a row to the start of the next; after the last
        // row, back to the first position.
        void next_row() {
            off[2] = 0;
            cur.*axis[2] = min[2];
            for (int l = 1; l >= 0; --l) {
                if (++off[l] < size[l]) {
                    cur.*axis[l] = static_cast<std::int32_t>(static_cast<std::uint32_t>(cur.*axis[l]) + 1u);
                    return;
                }
                off[l] = 0;
                cur.*axis[l] = min[l];
            }
        }
    };
    Walk walk_;
    unsigned __int128 volume_ = 0;
    std::vector<std::uint8_t> palette_air_;  // is_air of each entry, looked up once
    bool current_air_ = false;
    bool end_ = false;
    bool place_lost_ = false;  // a command could not be read whole: where the next begins is unknown
    std::string broken_;          // that failure, repeated by every later read
    std::string err_;
};

}  // namespace quarrix
