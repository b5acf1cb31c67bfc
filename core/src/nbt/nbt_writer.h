// NBT writer: the root compound under an empty name.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "nbt/nbt_tree.h"

namespace quarrix::nbt {

// The uncompressed NBT bytes of `root`; fails on a value that cannot be
// encoded (a string longer than 65535 bytes once encoded, ...).
Result<std::vector<std::uint8_t>> serialize_nbt(const Compound& root);

}  // namespace quarrix::nbt
