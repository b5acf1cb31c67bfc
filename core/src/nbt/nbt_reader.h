// Whole-tree NBT reader.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"
#include "io/byte_source.h"
#include "nbt/nbt_tree.h"

namespace quarrix::nbt {

struct NamedTag {
    std::string name;
    Compound root;
};

// Reads one named root tag, which must be a compound. Lists and arrays longer
// than max_sequence_length are refused.
Result<NamedTag> read_nbt(ByteSource& src, std::size_t max_sequence_length);

// The same with separate limits for lists and for byte, int and long arrays
// (a list element costs many times its input bytes in memory, an array
// element does not).
Result<NamedTag> read_nbt(ByteSource& src, std::size_t max_list_length,
                          std::size_t max_array_length);

}  // namespace quarrix::nbt
