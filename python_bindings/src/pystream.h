// Turns what Python passes in into the core's byte sources and sinks.
#pragma once

#include "binding.h"

#include <memory>
#include <string>

#include "io/byte_source.h"
#include "io/file_sink.h"

namespace quarrix::pystream {

// A byte source over a Python file-like object: each read calls its `read`
// method with the wanted count, on the calling thread.
class PyStreamAdapter final : public ByteSource {
public:
    // Takes a new strong reference to `obj`.
    explicit PyStreamAdapter(PyObject* obj);
    ~PyStreamAdapter() override;
    PyStreamAdapter(const PyStreamAdapter&) = delete;
    PyStreamAdapter& operator=(const PyStreamAdapter&) = delete;

    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

private:
    PyObject* obj;
};

// A path string (opened now), a bytes object (copied) or an object with a
// `read` attribute. NULL with a Python exception set on failure.
std::unique_ptr<ByteSource> reader_from(PyObject* input);

// The output file of a save: it replaces the file at `path` only once it is
// finished (replace_file_sink). NULL with a Python exception set.
std::unique_ptr<FileSink> writer_from(std::string path);

}  // namespace quarrix::pystream
