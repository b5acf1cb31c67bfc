// The module function `open` and the reader class QuarrixReader.
#pragma once

#include "binding.h"

namespace quarrix::reader {

// Makes the QuarrixReader type once per process; a new reference, or NULL.
PyObject* reader_type();

// The method definition of `open`, for the module's execution step.
PyMethodDef* open_definition();

}  // namespace quarrix::reader
