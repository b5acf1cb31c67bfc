// Decodes exactly one gzip member from a buffered source. The header is
// parsed here (not by zlib) so the failure texts are ours; zlib inflates the
// raw DEFLATE data, and the CRC-32 and length trailer is checked here too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <zlib.h>

#include "io/buffered_source.h"
#include "io/byte_source.h"

namespace quarrix {

class GzipDecoder final : public ByteSource {
public:
    // Reads and checks the header at once; a failure is kept for the first read.
    explicit GzipDecoder(std::unique_ptr<BufferedSource> src);
    ~GzipDecoder() override;
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;

private:
    enum class State { HeaderFailed, Data, Trailer, Failed, Done };

    std::optional<IoError> read_header();
    IoResult<std::size_t> inflate_some(std::uint8_t* buf, std::size_t n);
    IoResult<std::size_t> check_trailer();

    std::unique_ptr<BufferedSource> src_;
    z_stream zs_{};
    bool zs_ready_ = false;
    State state_ = State::Data;
    IoError error_;  // kept header failure, or the failure every later read repeats
    std::uint32_t crc_ = 0;
    std::uint32_t length_ = 0;  // decoded bytes modulo 2^32
};

}  // namespace quarrix
