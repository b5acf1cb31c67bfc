// A write buffer in front of a byte sink. After the sink has failed once the
// buffer refuses everything with that failure and writes nothing more, so a
// broken output ends short instead of holding a gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "io/buffered_source.h"
#include "io/byte_source.h"

namespace quarrix {

class BufferedSink final : public ByteSink {
public:
    explicit BufferedSink(std::unique_ptr<ByteSink> inner, std::size_t capacity = IO_BUFFER_SIZE);
    // Empties the buffer into the sink (errors are dropped), then releases it.
    ~BufferedSink() override;
    BufferedSink(const BufferedSink&) = delete;
    BufferedSink& operator=(const BufferedSink&) = delete;

    IoResult<Unit> write(const std::uint8_t* data, std::size_t n) override;
    // Empties the buffer, then flushes the sink.
    IoResult<Unit> flush() override;
    // Empties the buffer, then finishes the sink.
    IoResult<Unit> finish() override;

    // Direct access to the free tail of the buffer, for producers (the
    // encoder) that write into it in place: fill spare(), then commit(k).
    IoResult<Unit> make_room();
    std::uint8_t* spare() { return buf_.get() + len_; }
    std::size_t spare_size() const { return cap_ - len_; }
    void commit(std::size_t k) { len_ += k; }

private:
    IoResult<Unit> empty_buffer();
    // Empties the buffer, then passes `step` (flush or finish) to the sink.
    IoResult<Unit> empty_then(IoResult<Unit> (ByteSink::*step)());

    std::unique_ptr<ByteSink> inner_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
    std::optional<IoError> failed_;
};

}  // namespace quarrix
