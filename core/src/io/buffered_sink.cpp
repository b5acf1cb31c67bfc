/*
 * Gathers writes in a fixed buffer and passes them to the inner sink in whole loads. The first
 * inner failure is kept in failed_ and returned by every later call.
 */
#include "io/buffered_sink.h"

#include <cstring>

namespace quarrix {

BufferedSink::BufferedSink(std::unique_ptr<ByteSink> inner, std::size_t capacity)
    : inner_(std::move(inner)), buf_(new std::uint8_t[capacity]), cap_(capacity) {}

BufferedSink::~BufferedSink() { (void)empty_buffer(); }

IoResult<Unit> BufferedSink::empty_buffer() {
    if (failed_) return *failed_;
    if (len_ == 0) return Unit{};
    auto r = inner_->write(buf_.get(), len_);
    // Reset even on failure. failed_ then refuses further writes, so the dropped bytes are never
    // sent again.
    len_ = 0;
    if (!r) failed_ = r.error();
    return r;
}

IoResult<Unit> BufferedSink::make_room() {
    if (failed_) return *failed_;
    if (len_ < cap_) return Unit{};
    return empty_buffer();
}

IoResult<Unit> BufferedSink::write(const std::uint8_t* data, std::size_t n) {
    if (failed_) return *failed_;
    if (n == 0) return Unit{};
    if (n <= cap_ - len_) {
        std::memcpy(buf_.get() + len_, data, n);
        len_ += n;
        return Unit{};
    }
    auto r = empty_buffer();
    if (!r) return r;
    // Example with cap 8192: a write of 9000 bytes goes straight to the inner sink once the buffer
    // is emptied. A write of 100 is copied into the now empty buffer.
    if (n >= cap_) {
        auto w = inner_->write(data, n);
        if (!w) failed_ = w.error();
        return w;
    }
    std::memcpy(buf_.get(), data, n);
    len_ = n;
    return Unit{};
}

IoResult<Unit> BufferedSink::flush() { return empty_then(&ByteSink::flush); }

IoResult<Unit> BufferedSink::finish() { return empty_then(&ByteSink::finish); }

IoResult<Unit> BufferedSink::empty_then(IoResult<Unit> (ByteSink::*step)()) {
    auto r = empty_buffer();
    if (!r) return r;
    auto f = (inner_.get()->*step)();
    if (!f) failed_ = f.error();
    return f;
}

}  // namespace quarrix
