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

    // The header's axis order, once the header has been read.
    std::optional<AxisOrder> axis_order() const { return axis_order_; }

private:
    // Each returns false with the message in err_.
    bool read_byte(std::uint8_t& b);
    bool read_var_int(std::int32_t& v);
    bool read_var_long(std::uint64_t& v);
    bool read_string(std::string& s);
    bool read_axis_order(AxisOrder& order);
    bool read_header();
    // Reads commands up to the next block or run command. Returns false with
    // end_ set when the command number could not be read.
    bool read_command();
    const StateRef* palette_entry(std::int32_t key) const;
    Failure take_error() { return fail(std::move(err_)); }

    std::unique_ptr<ByteSource> reader_;
    BufferedSource* fast_ = nullptr;  // reader_ when it is a buffer, for byte reads
    // Keys are 2, 4, 6, ... in definition order, so entry i has key 2i + 2.
    std::vector<StateRef> palette_;
    StateRef current_;
    std::uint64_t blocks_read_ = 0;
    std::optional<Boundary> boundary_;
    std::int32_t remaining_ = 0;
    bool header_read_ = false;
    std::optional<AxisOrder> axis_order_;

    // The box walk, kept at position blocks_read_ so each piece resumes in place.
    std::optional<BoundaryIterator> walk_;
    unsigned __int128 volume_ = 0;
    bool end_ = false;
    std::string err_;
};

}  // namespace quarrix
