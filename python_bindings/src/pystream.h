// Turns what Python passes in into the core's byte sources and sinks.
#pragma once

#include "binding.h"

#include <memory>
#include <string>

#include "io/byte_source.h"

namespace quarrix::pystream {

// A byte source over a Python file-like object: each read calls its `read`
// method with the wanted count, on the calling thread. It borrows `obj`:
// the reference is held beside the stream (see Input), where the cycle
// collector can see it, however deep in a chain the adapter sits.
class PyStreamAdapter final : public ByteSource {
public:
    explicit PyStreamAdapter(PyObject* obj);
    PyStreamAdapter(const PyStreamAdapter&) = delete;
    PyStreamAdapter& operator=(const PyStreamAdapter&) = delete;

    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

private:
    PyObject* obj;
};

// A byte source and, when it is a PyStreamAdapter, the reference to the
// object that the adapter borrows. Whoever keeps the source keeps the
// reference for longer: members go in reverse order, the source first.
struct Input {
    binding::Ref file_like;
    std::unique_ptr<ByteSource> source;
};

// A path string (opened now), a bytes object (copied) or an object with a
// `read` attribute. No source with a Python exception set on failure.
Input reader_from(PyObject* input);

// Creates or truncates the file at `path`. NULL with a Python exception set.
std::unique_ptr<ByteSink> writer_from(std::string path);

}  // namespace quarrix::pystream
