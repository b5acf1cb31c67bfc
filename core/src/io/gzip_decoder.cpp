/*
 * Decodes one gzip member in stages tracked by state_. The constructor reads the header and sets
 * up raw inflate. read() then inflates into the caller's buffer while keeping a running CRC-32 and
 * length, and the read after the DEFLATE stream ends checks the eight-byte trailer. Failures land
 * in error_: a header failure is handed out once, while a data or trailer failure is repeated by
 * every later read.
 */
#include "io/gzip_decoder.h"

#include <algorithm>
#include <climits>
#include <new>

namespace quarrix {

namespace {

// Bits of the header's flag byte; the three reserved high bits must be clear.
constexpr std::uint8_t FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10;
constexpr std::uint8_t FRESERVED = 0xE0;
// Longest file name or comment accepted in a header, terminator excluded.
constexpr std::size_t MAX_HEADER_TEXT = 65535;

const char* const UNEXPECTED_EOF = "unexpected end of file";

IoError plain(const char* text) { return IoError{0, text, true}; }

// One byte from the source; end of input is "unexpected end of file".
IoResult<std::uint8_t> next_byte(BufferedSource& src) {
    // A byte already in the buffer is taken without a read call; a negative result means the
    // buffer is empty, and the one-byte read then refills it.
    int b = src.try_next_byte();
    if (b >= 0) return static_cast<std::uint8_t>(b);
    std::uint8_t v;
    auto r = src.read(&v, 1);
    if (!r) return r.error();
    if (*r == 0) return plain(UNEXPECTED_EOF);
    return v;
}

// Discards n bytes one buffer window at a time; input that runs dry first is an unexpected end of
// file.
std::optional<IoError> skip(BufferedSource& src, std::size_t n) {
    while (n > 0) {
        auto r = src.fill_buf();
        if (!r) return r.error();
        if (r.value().empty()) return plain(UNEXPECTED_EOF);
        std::size_t k = std::min(n, r.value().size());
        src.consume(k);
        n -= k;
    }
    return std::nullopt;
}

std::optional<IoError> skip_zero_terminated(BufferedSource& src) {
    for (std::size_t len = 0;; ++len) {
        auto b = next_byte(src);
        if (!b) return b.error();
        if (*b == 0) return std::nullopt;
        // Checked after each non-zero byte, so 65535 text bytes pass and the 65536th fails before
        // any terminator is looked for.
        if (len == MAX_HEADER_TEXT) return plain("gzip header field too long");
    }
}

}  // namespace

GzipDecoder::GzipDecoder(std::unique_ptr<BufferedSource> src) : src_(std::move(src)) {
    if (auto e = read_header()) {
        state_ = State::HeaderFailed;
        error_ = std::move(*e);
        return;
    }
    // Negative window bits: raw DEFLATE, no zlib or gzip wrapper.
    int rc = inflateInit2(&zs_, -MAX_WBITS);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) {
        state_ = State::HeaderFailed;
        error_ = plain("corrupt deflate stream");
        return;
    }
    // Marks the stream for inflateEnd; a decoder whose header failed never initialised it, and its
    // destructor skips the call.
    zs_ready_ = true;
}

GzipDecoder::~GzipDecoder() {
    if (zs_ready_) inflateEnd(&zs_);
}

std::optional<IoError> GzipDecoder::read_header() {
    std::uint8_t fixed[10];
    for (auto& b : fixed) {
        auto r = next_byte(*src_);
        if (!r) return r.error();
        b = *r;
    }
    // Requires magic 1F 8B, method 8 (deflate) and no reserved flags; the modification time, extra
    // flags and OS bytes are not checked.
    if (fixed[0] != 0x1F || fixed[1] != 0x8B || fixed[2] != 8 || (fixed[3] & FRESERVED) != 0)
        return plain("invalid gzip header");
    std::uint8_t flags = fixed[3];
    if (flags & FEXTRA) {
        auto lo = next_byte(*src_);
        if (!lo) return lo.error();
        auto hi = next_byte(*src_);
        if (!hi) return hi.error();
        // The extra field's length is little-endian: bytes 0x10 then 0x01 skip 272 bytes. The
        // optional fields are skipped in the order gzip lays them out.
        if (auto e = skip(*src_, std::size_t{*lo} | (std::size_t{*hi} << 8))) return e;
    }
    if (flags & FNAME)
        if (auto e = skip_zero_terminated(*src_)) return e;
    if (flags & FCOMMENT)
        if (auto e = skip_zero_terminated(*src_)) return e;
    // The header's CRC-16 is skipped, not verified.
    if (flags & FHCRC)
        if (auto e = skip(*src_, 2)) return e;
    return std::nullopt;
}

IoResult<std::size_t> GzipDecoder::read(std::uint8_t* buf, std::size_t n) {
    switch (state_) {
        case State::HeaderFailed:
            state_ = State::Done;
            return std::move(error_);
        case State::Failed:
            return error_;
        case State::Done:
            return std::size_t{0};
        case State::Trailer:
            return check_trailer();
        case State::Data:
            break;
    }
    if (n == 0) return std::size_t{0};
    return inflate_some(buf, n);
}

IoResult<std::size_t> GzipDecoder::inflate_some(std::uint8_t* buf, std::size_t n) {
    // zlib counts in unsigned int; a larger request is simply served in part.
    zs_.next_out = buf;
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
    for (;;) {
        auto in = src_->fill_buf();
        if (!in) return in.error();
        if (in.value().empty()) {
            state_ = State::Failed;
            error_ = plain(UNEXPECTED_EOF);
            return error_;
        }
        zs_.next_in = const_cast<Bytef*>(in.value().data());
        zs_.avail_in = static_cast<uInt>(in.value().size());
        int rc = inflate(&zs_, Z_NO_FLUSH);
        // Only what inflate took is consumed, so the bytes past the stream's end, starting with
        // the trailer, stay buffered for check_trailer.
        src_->consume(in.value().size() - zs_.avail_in);
        std::size_t produced = static_cast<std::size_t>(zs_.next_out - buf);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        // Z_BUF_ERROR only means no progress was possible in this call; the loop fetches more
        // input.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            state_ = State::Failed;
            error_ = plain("corrupt deflate stream");
            return error_;
        }
        if (produced > 0) {
            crc_ = static_cast<std::uint32_t>(crc32(crc_, buf, static_cast<uInt>(produced)));
            length_ += static_cast<std::uint32_t>(produced);
        }
        if (rc == Z_STREAM_END) {
            state_ = State::Trailer;
            // Hand out the last bytes first; the trailer is checked by the
            // read that would otherwise report the end.
            if (produced > 0) return produced;
            return check_trailer();
        }
        // Nothing was produced yet (the input ended inside a block header, say), so the loop
        // refills the buffer and inflates again.
        if (produced > 0) return produced;
    }
}

IoResult<std::size_t> GzipDecoder::check_trailer() {
    std::uint8_t t[8];
    for (auto& b : t) {
        auto r = next_byte(*src_);
        if (!r) {
            // Part of the trailer may be gone, so the failure stays.
            state_ = State::Failed;
            error_ = r.error();
            return error_;
        }
        b = *r;
    }
    auto le32 = [](const std::uint8_t* p) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
    };
    // A 5 GiB member stores a length of 1 GiB (5×2^30 modulo 2^32), which is also the value
    // length_ wraps to.
    if (le32(t) != crc_ || le32(t + 4) != length_) {
        // Only a verified member ends the input: every later read fails too.
        state_ = State::Failed;
        error_ = plain("corrupt gzip stream does not have a matching checksum");
        return error_;
    }
    // Bytes after the trailer are left unread, and a second member is never decoded.
    state_ = State::Done;
    return std::size_t{0};
}

}  // namespace quarrix
