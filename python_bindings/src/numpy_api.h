// NumPy's C API reached through its array-interface capsule, without NumPy's
// headers: the slot numbers used here belong to NumPy's stable ABI.
#pragma once

#include "binding.h"

namespace quarrix::numpy_api {

// A new writeable float64 array of shape (n,) holding a copy of `values`,
// whose base object owns its memory. On failure NULL with an error set (the
// panic exception when NumPy cannot be loaded; a later call tries again).
PyObject* new_float64_array(const double* values, Py_ssize_t n);

}  // namespace quarrix::numpy_api
