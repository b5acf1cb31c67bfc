/*
 * Copies the next bytes from its own vector. At the end k is 0, the end-of-input answer.
 */
#include "io/bytes_source.h"

#include <algorithm>
#include <cstring>

namespace quarrix {

IoResult<std::size_t> BytesSource::read(std::uint8_t* buf, std::size_t n) {
    std::size_t k = std::min(n, bytes_.size() - pos_);
    if (k > 0) std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
}

}  // namespace quarrix
