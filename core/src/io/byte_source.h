// Byte sources and sinks: the small streaming interface every reader reads
// from and every writer writes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/result.h"

namespace quarrix {

// An input/output failure: the operating system's errno (0 for the kind
// "other") and the text that reaches users.
struct IoError {
    int os_errno = 0;
    std::string message;
    // Set by a decoder for bytes that are not what it decodes (a damaged or
    // cut gzip member), as opposed to a source that could not be read.
    bool malformed = false;
};

// An OS error text: "{description} (os error {n})".
IoError os_error(int errnum);

template <class T>
class [[nodiscard]] IoResult {
public:
    IoResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    IoResult(IoError e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(v_); }
    // Move-only values (an opened source) are taken out with std::move(r).value().
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& operator*() const& { return value(); }
    const IoError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, IoError> v_;
};

struct Unit {};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills up to n bytes of buf; returns their count, 0 at the end of input.
    virtual IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual IoResult<Unit> write(const std::uint8_t* data, std::size_t n) = 0;
    virtual IoResult<Unit> flush() = 0;
    // Ends an output that is whole: pushes out what is held and, for a file,
    // closes it (and puts it in place). A sink released without finish()
    // drops the errors of whatever it still pushes out.
    virtual IoResult<Unit> finish() { return flush(); }
};

// Reads exactly n bytes; an input that ends first fails with
// "failed to fill whole buffer", an I/O error with its own text.
Status read_exact(ByteSource& src, std::uint8_t* buf, std::size_t n);

}  // namespace quarrix
