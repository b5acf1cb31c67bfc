/*
 * Writes one gzip member into a BufferedSink. The fixed header goes out before the first data. Raw
 * deflate compresses straight into the sink's spare buffer while a CRC-32 and length of the
 * uncompressed input are kept, and finish_member() ends the stream and appends the trailer. The
 * first failure is kept in failed_ and returned by every later write, flush and finish.
 */
#include "io/gzip_encoder.h"

#include <algorithm>
#include <climits>
#include <new>

namespace quarrix {

GzipEncoder::GzipEncoder(std::unique_ptr<BufferedSink> sink, int level) : sink_(std::move(sink)) {
    // Raw DEFLATE (negative window bits): header and trailer are ours.
    int rc = deflateInit2(&zs_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Every initialisation failure, an invalid level included, is thrown as std::bad_alloc.
    if (rc != Z_OK) throw std::bad_alloc();
}

GzipEncoder::~GzipEncoder() {
    (void)finish_member();
    deflateEnd(&zs_);
}

IoResult<Unit> GzipEncoder::failed(IoError e) {
    failed_ = e;
    return e;
}

IoResult<Unit> GzipEncoder::write_header() {
    // Method 8, no flags, zero modification time, no extra flags, and OS byte 0xFF (unknown).
    static const std::uint8_t header[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF};
    auto r = sink_->write(header, sizeof header);
    if (!r) return failed(r.error());
    header_written_ = true;
    return Unit{};
}

// Runs deflate until it has taken all input and, for a flush or finish,
// written everything out; output goes straight into the sink's buffer.
IoResult<Unit> GzipEncoder::run_deflate(int mode) {
    for (;;) {
        auto room = sink_->make_room();
        if (!room) return failed(room.error());
        zs_.next_out = sink_->spare();
        zs_.avail_out = static_cast<uInt>(sink_->spare_size());
        const Bytef* before = zs_.next_in;
        int rc = deflate(&zs_, mode);
        sink_->commit(sink_->spare_size() - zs_.avail_out);
        // The CRC and the length cover the input that deflate took, not its output.
        std::size_t taken = static_cast<std::size_t>(zs_.next_in - before);
        if (taken > 0) {
            crc_ = static_cast<std::uint32_t>(crc32(crc_, before, static_cast<uInt>(taken)));
            length_ += static_cast<std::uint32_t>(taken);
        }
        if (rc == Z_STREAM_END) return Unit{};
        if (rc != Z_OK && rc != Z_BUF_ERROR) return failed(IoError{0, "deflate failed"});
        // Done when the input is used up and deflate left output room unused.
        if (zs_.avail_in == 0 && zs_.avail_out > 0 && mode != Z_FINISH) return Unit{};
    }
}

IoResult<Unit> GzipEncoder::write(const std::uint8_t* data, std::size_t n) {
    if (failed_) return *failed_;
    if (n == 0) return Unit{};
    // This is checked after n == 0, so an empty write still succeeds after finishing.
    if (finished_) return IoError{0, "write after the gzip member was finished"};
    if (!header_written_) {
        auto h = write_header();
        if (!h) return h;
    }
    pending_ = true;
    while (n > 0) {
        // zlib counts in unsigned int, so a 5 GiB write is fed as 4294967295 bytes and then the
        // rest.
        std::size_t chunk = std::min<std::size_t>(n, UINT_MAX);
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = static_cast<uInt>(chunk);
        auto r = run_deflate(Z_NO_FLUSH);
        // Cleared so the stream keeps no pointer into the caller's data.
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        if (!r) return r;
        data += chunk;
        n -= chunk;
    }
    return Unit{};
}

IoResult<Unit> GzipEncoder::flush() {
    if (failed_) return *failed_;
    // With no input since the last flush, no sync flush is run, so repeated flushes add no empty
    // blocks.
    if (pending_ && !finished_) {
        auto r = run_deflate(Z_SYNC_FLUSH);
        if (!r) return r;
        pending_ = false;
    }
    auto f = sink_->flush();
    if (!f) return failed(f.error());
    return Unit{};
}

IoResult<Unit> GzipEncoder::finish() {
    auto m = finish_member();
    if (!m) return m;
    auto f = sink_->finish();
    if (!f) return failed(f.error());
    return Unit{};
}

IoResult<Unit> GzipEncoder::finish_member() {
    if (failed_) return *failed_;
    if (finished_) return Unit{};
    // Also written with no data at all, so an empty input still yields a whole member.
    if (!header_written_) {
        auto h = write_header();
        if (!h) return h;
    }
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    auto r = run_deflate(Z_FINISH);
    if (!r) return r;
    std::uint8_t trailer[8];
    // Little-endian: a length of 300 is stored as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
        trailer[4 + i] = static_cast<std::uint8_t>(length_ >> (8 * i));
    }
    auto t = sink_->write(trailer, sizeof trailer);
    if (!t) return failed(t.error());
    // Makes later finish_member calls, the destructor's included, return at once.
    finished_ = true;
    return Unit{};
}

}  // namespace quarrix
