// The value classes handed to Python: PyBlock, PyBlockState,
// PyBlockPosition and PyBoundary. Their type objects are made on first use.
#pragma once

#include "binding.h"

#include <vector>

#include "common/boundary.h"

namespace quarrix::shared {

// A new list of PyBlock objects, taking over every state handle of `blocks`.
PyObject* block_list(std::vector<Block>& blocks);
// The same over the lists of one read to the end, each freed once handed over.
PyObject* block_list(std::vector<std::vector<Block>>& batches);
PyObject* new_boundary(const Boundary& b);
// On PyPy, the bytes that the live blocks, states and positions hold outside
// its heap; 0 elsewhere.
std::size_t held_bytes();

}  // namespace quarrix::shared
