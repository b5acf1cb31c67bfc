// Writes one gzip member (fixed 10-byte header, level-6 DEFLATE, CRC-32 and
// length trailer) into a buffered sink, compressing straight into the
// sink's buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <zlib.h>

#include "io/buffered_sink.h"
#include "io/byte_source.h"

namespace quarrix {

class GzipEncoder final : public ByteSink {
public:
    explicit GzipEncoder(std::unique_ptr<BufferedSink> sink, int level = 6);
    // Finishes the member (errors are dropped), then releases the sink
    // without finishing it.
    ~GzipEncoder() override;
    GzipEncoder(const GzipEncoder&) = delete;
    GzipEncoder& operator=(const GzipEncoder&) = delete;

    IoResult<Unit> write(const std::uint8_t* data, std::size_t n) override;
    // Sync flush: every byte written so far can be decompressed from the sink.
    IoResult<Unit> flush() override;
    // Header if still unwritten, end of the DEFLATE stream, trailer.
    IoResult<Unit> finish_member();
    // Finishes the member, then the sink.
    IoResult<Unit> finish() override;

private:
    IoResult<Unit> write_header();
    IoResult<Unit> run_deflate(int mode);
    IoResult<Unit> failed(IoError e);

    std::unique_ptr<BufferedSink> sink_;
    z_stream zs_{};
    bool header_written_ = false;
    bool pending_ = false;  // input given since the last flush
    bool finished_ = false;
    std::optional<IoError> failed_;
    std::uint32_t crc_ = 0;
    std::uint32_t length_ = 0;
};

}  // namespace quarrix
