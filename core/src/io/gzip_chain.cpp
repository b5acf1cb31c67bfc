/*
 * Assembles the gzip stages into single objects by wrapping each one in the next. Every stage owns
 * the one it wraps through unique_ptr, so the caller keeps only the outermost object. It also
 * offers a wrapper that forwards to a sink it does not own.
 */
#include "io/gzip_chain.h"

#include "io/buffered_sink.h"
#include "io/buffered_source.h"
#include "io/gzip_decoder.h"
#include "io/gzip_encoder.h"

namespace quarrix {

std::unique_ptr<ByteSource> make_gzip_decoding_chain(std::unique_ptr<ByteSource> src) {
    auto inner = std::make_unique<BufferedSource>(std::move(src));
    auto decoder = std::make_unique<GzipDecoder>(std::move(inner));
    return std::make_unique<BufferedSource>(std::move(decoder));
}

std::unique_ptr<ByteSink> make_gzip_encoding_chain(std::unique_ptr<ByteSink> sink) {
    auto inner = std::make_unique<BufferedSink>(std::move(sink));
    auto encoder = std::make_unique<GzipEncoder>(std::move(inner), 6);
    return std::make_unique<BufferedSink>(std::move(encoder));
}

namespace {

// Holds only a reference, so the wrapped sink must outlive this object.
class BorrowedSink final : public ByteSink {
public:
    explicit BorrowedSink(ByteSink& sink) : sink_(sink) {}
    IoResult<Unit> write(const std::uint8_t* data, std::size_t n) override { return sink_.write(data, n); }
    IoResult<Unit> flush() override { return sink_.flush(); }
    // The owner finishes the output.
    IoResult<Unit> finish() override { return flush(); }

private:
    ByteSink& sink_;
};

}  // namespace

std::unique_ptr<ByteSink> borrow_sink(ByteSink& sink) { return std::make_unique<BorrowedSink>(sink); }

}  // namespace quarrix
