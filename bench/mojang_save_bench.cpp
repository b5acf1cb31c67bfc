// The Mojang structure save of real files against zlib alone on its bytes.
//
//   mojang_save_bench FILE...
//
// Each file (any format) is read into memory once. Then, side by side:
//   save   the Mojang writer over the gzip-encoding chain (level 6) into a
//          sink that counts the compressed bytes: what `save` spends once the
//          blocks are read;
//   writer the same writer into a sink that only counts the bytes: the
//          writer's own cost;
//   zlib   DEFLATE level 6 alone over the same uncompressed bytes (kept by a
//          third run), in the 8192-byte pieces that the chain hands it.
// The ratio save / zlib is the writer's cost over that of the compression
// the format needs anyway.
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "stream/any_reader.h"
#include "stream/mojang_writer.h"

namespace {

using namespace quarrix;
using bench::Clock;
using bench::die;
using bench::seconds;
using bench::write_in_batches;

class CountingSink final : public ByteSink {
public:
    explicit CountingSink(std::uint64_t& n) : n_(n) {}
    IoResult<Unit> write(const std::uint8_t*, std::size_t n) override {
        n_ += n;
        return Unit{};
    }
    IoResult<Unit> flush() override { return Unit{}; }

private:
    std::uint64_t& n_;
};

class KeepingSink final : public ByteSink {
public:
    explicit KeepingSink(std::vector<std::uint8_t>& out) : out_(out) {}
    IoResult<Unit> write(const std::uint8_t* data, std::size_t n) override {
        out_.insert(out_.end(), data, data + n);
        return Unit{};
    }
    IoResult<Unit> flush() override { return Unit{}; }

private:
    std::vector<std::uint8_t>& out_;
};

// Level 6 over `raw` fed in pieces of 8192 bytes, as the chain's outer buffer
// does; returns seconds and sets the compressed size.
double deflate6(const std::vector<std::uint8_t>& raw, std::uint64_t& out_bytes) {
    auto t0 = Clock::now();
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
    std::vector<std::uint8_t> buf(8192);
    out_bytes = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = std::min<std::size_t>(8192, raw.size() - at);
        zs.next_in = const_cast<Bytef*>(raw.data() + at);
        zs.avail_in = static_cast<uInt>(n);
        at += n;
        const int mode = at == raw.size() ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&zs, mode);
            out_bytes += buf.size() - zs.avail_out;
        } while (zs.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
        if (mode == Z_FINISH) break;
    }
    deflateEnd(&zs);
    return seconds(Clock::now() - t0);
}

void run(const std::string& path) {
    auto src = open_file_source(path);
    if (!src) die(src.error().message);
    auto in = AnySchematicInputStream::new_from_known(make_gzip_decoding_chain(std::move(src).value()));
    auto t0 = Clock::now();
    auto blocks = in->read_to_end_into_vec();
    if (!blocks) die(blocks.error());
    const double read_s = seconds(Clock::now() - t0);
    auto b = in->boundary();
    if (!b || !*b) die("no boundary");
    const Boundary box = **b;
    const std::string name = path.substr(path.rfind('/') + 1);

    std::uint64_t gz_bytes = 0;
    const double save_s = write_in_batches(std::make_unique<MojangSchematicOutputStream>(
                                        make_gzip_encoding_chain(std::make_unique<CountingSink>(gz_bytes)), box),
                                    *blocks);
    std::uint64_t raw_bytes = 0;
    const double writer_s = write_in_batches(
        std::make_unique<MojangSchematicOutputStream>(std::make_unique<CountingSink>(raw_bytes), box), *blocks);
    std::vector<std::uint8_t> raw;
    raw.reserve(raw_bytes);
    write_in_batches(std::make_unique<MojangSchematicOutputStream>(std::make_unique<KeepingSink>(raw), box), *blocks);
    std::uint64_t z_bytes = 0;
    const double zlib_s = deflate6(raw, z_bytes);
    std::printf("%-36s read %6.3f s | save %8.3f s (%" PRIu64 " B gzip) | writer alone %6.3f s (%" PRIu64
                " B) | zlib-6 alone %8.3f s (%" PRIu64 " B) | save/zlib %.2f\n",
                name.c_str(), read_s, save_s, gz_bytes, writer_s, raw_bytes, zlib_s, z_bytes, save_s / zlib_s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: mojang_save_bench FILE...");
    for (int i = 1; i < argc; ++i) run(argv[i]);
    return 0;
}
