// Times QRX over a 256^3 box of about 20 states: writing through the
// gzip-encoding chain to a file, reading back through the decoding chain,
// reading the already-inflated bytes, and zlib alone on the same file.
//
//   qrx_bench [work-dir] [repeats]
// Prints the best of `repeats` runs for each figure.
#include <zlib.h>

#include "bench_util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "io/buffered_sink.h"
#include "io/buffered_source.h"
#include "io/bytes_source.h"
#include "io/file_sink.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "stream/qrx_reader.h"
#include "stream/qrx_writer.h"

using namespace quarrix;
using Clock = std::chrono::steady_clock;

namespace {

using namespace bench;

// Edge of the cube in every axis, so each box holds 256 × 256 × 256 = 16,777,216 positions.
constexpr int SIDE = 256;




// RandomRuns starts from the same seed on every call, so the gzip file and the plain file hold the
// same blocks, and every repeat writes them again. The result's seconds cover only the writer's
// calls, and its count covers only the non-air blocks.
WriteResult write_file(const std::string& path, bool gzip) {
    const Boundary box(0, 0, 0, SIDE, SIDE, SIDE);
    RandomRuns content;
    return timed_write(std::make_unique<QRXSchematicOutputStream>(bench_sink(path, gzip), box, AxisOrder::XYZ), box, content);
}


struct ReadResult {
    double read_s = 0;   // inside read() calls
    double total_s = 0;  // with releasing each batch
    std::size_t blocks = 0;
};

// Reads until read() reports no more blocks, in bulks of BATCH_SIZE, and stops the program on the
// first error.
ReadResult read_all(std::unique_ptr<ByteSource> src) {
    ReadResult res;
    // Started before the reader is built, so total_s also covers its construction and every
    // batch.clear() that releases the previous bulk's blocks.
    auto start = Clock::now();
    QRXSchematicInputStream r(std::move(src));
    std::vector<Block> batch;
    batch.reserve(BATCH_SIZE);
    Clock::duration spent{};
    for (;;) {
        batch.clear();
        auto t0 = Clock::now();
        auto c = r.read(batch, BATCH_SIZE);
        spent += Clock::now() - t0;
        if (!c) die(c.error());
        if (!*c) break;
        res.blocks += **c;
    }
    // Taken while the reader is still alive, so its destruction at return is in neither figure.
    res.total_s = seconds(Clock::now() - start);
    res.read_s = seconds(spent);
    return res;
}



}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string gz_path = dir + "/qrx_bench.qrx";
    const std::string raw_path = dir + "/qrx_bench.raw";
    const double positions = double(SIDE) * SIDE * SIDE;

    // Each best starts at 1e9 so that the first run's figure always replaces it.
    double best_w = 1e9, best_w_raw = 1e9, best_r = 1e9, best_r_tot = 1e9, best_rr = 1e9, best_z = 1e9,
           best_d = 1e9;
    std::size_t blocks = 0, read_blocks = 0, raw_len = 0;
    for (int i = 0; i < repeats; ++i) {
        auto w = write_file(gz_path, true);
        blocks = w.blocks;
        best_w = std::min(best_w, w.write_s);
        // The plain file goes through a BufferedSink, not the gzip chain, and holds the
        // uncompressed QRX bytes.
        best_w_raw = std::min(best_w_raw, write_file(raw_path, false).write_s);

        auto src = open_file_source(gz_path);
        if (!src) die(src.error().message);
        auto r = read_all(make_gzip_decoding_chain(std::move(src).value()));
        read_blocks = r.blocks;
        best_r = std::min(best_r, r.read_s);
        best_r_tot = std::min(best_r_tot, r.total_s);

        // The whole plain file is loaded first, so this read measures decoding from memory without
        // file access.
        auto raw = slurp(raw_path);
        auto rr = read_all(std::make_unique<BufferedSource>(std::make_unique<BytesSource>(std::move(raw))));
        best_rr = std::min(best_rr, rr.read_s);

        auto gz = slurp(gz_path);
        // Also sets raw_len to the inflated size, printed below as the QRX byte count.
        best_z = std::min(best_z, zlib_inflate(gz, raw_len));
        // Compresses the plain file's bytes, which are the same bytes the gzip write compresses.
        best_d = std::min(best_d, zlib_deflate(slurp(raw_path)));
    }
    // Compares only the count of the read through the gzip chain with the count handed to the
    // writer.
    if (read_blocks != blocks) die("read back " + std::to_string(read_blocks) + " of " + std::to_string(blocks));

    auto gz_size = slurp(gz_path).size();
    std::printf("box %dx%dx%d (%.0f positions), %zu non-air blocks, 20 states\n", SIDE, SIDE, SIDE, positions,
                blocks);
    std::printf("QRX bytes %zu, gzip file %zu bytes; best of %d runs\n", raw_len, gz_size, repeats);
    std::printf("write, gzip included:   %7.3f s  %6.1f M blocks/s\n", best_w, blocks / best_w / 1e6);
    std::printf("write, gzip excluded:   %7.3f s  %6.1f M blocks/s\n", best_w_raw, blocks / best_w_raw / 1e6);
    std::printf("zlib deflate alone:     %7.3f s  (%.0f%% of the gzip write)\n", best_d, 100 * best_d / best_w);
    std::printf("read, gzip included:    %7.3f s  %6.1f M blocks/s  (with batch release %.3f s)\n", best_r,
                blocks / best_r / 1e6, best_r_tot);
    std::printf("read, gzip excluded:    %7.3f s  %6.1f M blocks/s\n", best_rr, blocks / best_rr / 1e6);
    // read/inflate is how many times longer the full read takes than inflating the same file
    // alone.
    std::printf("zlib inflate alone:     %7.3f s  (%.0f%% of the gzip read; read/inflate = %.2f)\n", best_z,
                100 * best_z / best_r, best_r / best_z);
    std::remove(gz_path.c_str());
    std::remove(raw_path.c_str());
}
