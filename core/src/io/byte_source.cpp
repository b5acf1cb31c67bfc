/*
 * Builds OS error texts, and repeats short reads until a buffer is full.
 */
#include "io/byte_source.h"

#include <cstring>

namespace quarrix {

IoError os_error(int errnum) {
    return IoError{errnum, std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")"};
}

Status read_exact(ByteSource& src, std::uint8_t* buf, std::size_t n) {
    while (n > 0) {
        auto r = src.read(buf, n);
        if (!r) return fail(r.error().message);
        // A zero-byte read is the end of input, which here is a failure rather than a partial
        // success.
        if (*r == 0) return fail("failed to fill whole buffer");
        buf += *r;
        n -= *r;
    }
    return success();
}

}  // namespace quarrix
