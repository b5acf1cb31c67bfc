/*
 * Serves the slow path of read and the refills. read_slow either bypasses the buffer or refills it
 * once and copies from it, advancing pos_ as read does.
 */
#include "io/buffered_source.h"

namespace quarrix {

BufferedSource::BufferedSource(std::unique_ptr<ByteSource> inner, std::size_t capacity)
    : inner_(std::move(inner)), buf_(new std::uint8_t[capacity]), cap_(capacity) {}

IoResult<std::size_t> BufferedSource::read_slow(std::uint8_t* buf, std::size_t n) {
    if (n == 0) return std::size_t{0};
    // A request as large as the buffer gains nothing from a copy through it.
    if (n >= cap_) return inner_->read(buf, n);
    auto r = fill_buf();
    if (!r) return r.error();
    std::size_t k = std::min(n, r.value().size());
    std::memcpy(buf, r.value().data(), k);
    pos_ += k;
    return k;
}

IoResult<std::span<const std::uint8_t>> BufferedSource::fill_buf() {
    // Refills only when everything buffered is consumed. A read of 0 leaves pos_ and end_ at 0,
    // the empty span that marks the end.
    if (pos_ >= end_) {
        auto r = inner_->read(buf_.get(), cap_);
        if (!r) return r.error();
        pos_ = 0;
        end_ = *r;
    }
    return std::span<const std::uint8_t>(buf_.get() + pos_, end_ - pos_);
}

}  // namespace quarrix
