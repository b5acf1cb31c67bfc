// Shared driving code of the reader fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/buffered_source.h"
#include "io/bytes_source.h"
#include "stream/stream.h"

namespace quarrix::fuzz {

// Blocks a run may yield before it is cut short: a tiny input may rightly
// describe billions of positions, which is a correct result, not a finding.
inline constexpr std::size_t MAX_BLOCKS = std::size_t{1} << 20;

// Drives a reader through the stream interface to its end or first error,
// asking for the boundary before and after, with varying batch sizes.
inline void drive(SchematicInputStream& reader, std::uint8_t seed) {
    if (seed & 1) (void)reader.boundary();
    std::size_t total = 0;
    const std::size_t sizes[] = {1, 7, 1024, 4096};
    for (std::size_t call = 0; total < MAX_BLOCKS; ++call) {
        std::vector<Block> out;
        std::size_t max = sizes[(seed >> 1 ^ call) & 3];
        auto r = reader.read(out, max);
        if (!r || !r->has_value()) break;
        // The count must be what was appended, and never above max.
        if (**r != out.size() || out.size() > max) __builtin_trap();
        for (const Block& b : out)
            if (!b.state || b.state->is_air()) __builtin_trap();
        total += out.size();
        // A reader that keeps returning 0 is a hang, not a result.
        if (out.empty() && call > total + 100000) __builtin_trap();
    }
    (void)reader.boundary();
}

// The input minus its first byte, which picks how it is served: bit 0 puts
// the read buffer of open's chain in front (the readers' fast paths), the
// other bits vary the batch sizes and the boundary call in drive().
inline std::unique_ptr<ByteSource> source_for(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data + (size ? 1 : 0), data + size);
    std::unique_ptr<ByteSource> s = std::make_unique<BytesSource>(std::move(bytes));
    if (size && (data[0] & 0x80)) s = std::make_unique<BufferedSource>(std::move(s));
    return s;
}
inline std::uint8_t option(const std::uint8_t* data, std::size_t size) { return size ? data[0] : 0; }

}  // namespace quarrix::fuzz
