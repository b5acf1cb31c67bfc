// Low-level pieces of the NBT byte format shared by the whole-tree reader, the
// streaming parser and the writer: big-endian numbers, tag-type checks, names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "io/byte_source.h"
#include "nbt/nbt_tree.h"

namespace quarrix::nbt {

// Containers (compounds and lists, the root included) nested deeper than this
// are refused: each level is a stack frame of a recursive reader.
inline constexpr std::size_t MAX_NBT_DEPTH = 512;

inline std::uint16_t load_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
    return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

inline bool is_tag_type(std::uint8_t b) { return b <= static_cast<std::uint8_t>(TagType::LongArray); }

// "Byte", "Short", ..., "LongArray"; "Unknown" outside 0..12.
const char* tag_type_name(TagType type);

// Reads a 16-bit length and that many bytes of modified UTF-8; gives UTF-8.
Result<std::string> read_nbt_string(ByteSource& src);

}  // namespace quarrix::nbt
