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

}  // namespace quarrix::nbt
