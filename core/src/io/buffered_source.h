// A read buffer in front of a byte source. Small reads (readers pull
// var-ints byte by byte) are served from the buffer without touching the
// source; the source is asked for whole buffer loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "io/byte_source.h"

namespace quarrix {

inline constexpr std::size_t IO_BUFFER_SIZE = 8192;

class BufferedSource final : public ByteSource {
public:
    explicit BufferedSource(std::unique_ptr<ByteSource> inner, std::size_t capacity = IO_BUFFER_SIZE);

    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
        std::size_t avail = end_ - pos_;
        if (avail == 0) return read_slow(buf, n);
        if (n > avail) n = avail;
        if (n == 1) {
            *buf = buf_[pos_];
        } else {
            std::memcpy(buf, buf_.get() + pos_, n);
        }
        pos_ += n;
        return n;
    }

    // The next buffered byte, or -1 when the buffer is empty (then call read).
    int try_next_byte() { return pos_ < end_ ? buf_[pos_++] : -1; }

    // The bytes already buffered, for callers that decode in place; they
    // consume() what they used.
    const std::uint8_t* buffered_data() const { return buf_.get() + pos_; }
    std::size_t buffered_size() const { return end_ - pos_; }

    // The buffered bytes, refilled from the source when empty; an empty span
    // at the end of the input.
    IoResult<std::span<const std::uint8_t>> fill_buf();
    void consume(std::size_t n) { pos_ += n; }

private:
    IoResult<std::size_t> read_slow(std::uint8_t* buf, std::size_t n);

    std::unique_ptr<ByteSource> inner_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

}  // namespace quarrix
