// Turns what Python passes in into the core's byte sources and sinks.
#pragma once

#include "binding.h"

#include <memory>
#include <string>

#include "io/byte_source.h"
#include "io/file_sink.h"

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
    std::string failure;  // set for good once the object broke the protocol
};

// A byte source and, when it is a PyStreamAdapter, the reference to the
// object that the adapter borrows. Whoever keeps the source keeps the
// reference for longer: members go in reverse order, the source first.
struct Input {
    binding::Ref file_like;
    std::unique_ptr<ByteSource> source;

    // Without the interpreter lock this thread is being ended by the
    // interpreter at exit, unwinding out of a read: taking the lock would end
    // it again, so the object stays with the dying process.
    ~Input() {
        if (file_like && !PyGILState_Check()) (void)file_like.release();
    }
};

// A path string (opened now), a bytes object (copied) or an object with a
// `read` attribute. No source with a Python exception set on failure.
Input reader_from(PyObject* input);

// The output file of a save: it replaces the file at `path` only once it is
// finished (replace_file_sink). NULL with a Python exception set.
std::unique_ptr<FileSink> writer_from(std::string path);

}  // namespace quarrix::pystream
