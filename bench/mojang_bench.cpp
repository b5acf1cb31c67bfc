// Times the Mojang structure writer and reader over a 256^3 box with about
// 30% non-air blocks of 20 states: writing through the gzip-encoding chain
// and to a plain buffered file, reading back through the gzip-decoding chain
// and from the plain file, and zlib alone on the same bytes.
//
//   mojang_bench [work-dir] [repeats] [side]
// Prints the best of `repeats` runs for each figure. Blocks per second count
// the non-air blocks handed over; the file itself lists every position.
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
#include "io/file_sink.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "stream/mojang_reader.h"
#include "stream/mojang_writer.h"

using namespace quarrix;
using Clock = std::chrono::steady_clock;

namespace {

using namespace bench;




// Each position keeps the previous state with probability 1/2 (mean run 2);
// otherwise it is air with probability 0.7, else one of the 19 others.
struct Content {
    std::vector<StateRef> states = make_states(",waterlogged=false");
    std::mt19937 rng{12345};
    std::size_t last = 0;
    const StateRef& next() {
        if (rng() & 1) {
            std::uint32_t r = rng();
            last = (r % 10) < 7 ? 0 : 1 + (r / 10) % (states.size() - 1);
        }
        return states[last];
    }
};

WriteResult write_file(const std::string& path, bool gzip, int side) {
    const Boundary box(0, 0, 0, side, side, side);
    Content content;
    return timed_write(std::make_unique<MojangSchematicOutputStream>(bench_sink(path, gzip)), box, content);
}


struct ReadResult {
    double read_s = 0;  // inside read() calls, the header step included
    std::size_t blocks = 0;
};

ReadResult read_all(std::unique_ptr<ByteSource> src) {
    ReadResult res;
    MojangSchematicInputStream r(std::move(src));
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
    res.read_s = seconds(spent);
    return res;
}

std::unique_ptr<ByteSource> open_or_die(const std::string& path) {
    auto src = open_file_source(path);
    if (!src) die(src.error().message);
    return std::move(src).value();
}



}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    int side = argc > 3 ? std::atoi(argv[3]) : 256;
    const std::string gz_path = dir + "/mojang_bench.nbt";
    const std::string raw_path = dir + "/mojang_bench.raw";
    const double positions = double(side) * side * side;

    double best_w = 1e9, best_w_raw = 1e9, best_r = 1e9, best_rr = 1e9, best_z = 1e9, best_d = 1e9;
    std::size_t blocks = 0, read_blocks = 0, raw_read_blocks = 0, raw_len = 0;
    for (int i = 0; i < repeats; ++i) {
        auto w = write_file(gz_path, true, side);
        blocks = w.blocks;
        best_w = std::min(best_w, w.write_s);
        best_w_raw = std::min(best_w_raw, write_file(raw_path, false, side).write_s);

        auto r = read_all(make_gzip_decoding_chain(open_or_die(gz_path)));
        read_blocks = r.blocks;
        best_r = std::min(best_r, r.read_s);

        auto rr = read_all(std::make_unique<BufferedSource>(open_or_die(raw_path)));
        raw_read_blocks = rr.blocks;
        best_rr = std::min(best_rr, rr.read_s);

        best_z = std::min(best_z, zlib_inflate(slurp(gz_path), raw_len));
        best_d = std::min(best_d, zlib_deflate(slurp(raw_path)));
    }
    if (read_blocks != blocks || raw_read_blocks != blocks)
        die("read back " + std::to_string(read_blocks) + " and " + std::to_string(raw_read_blocks) + " of " +
            std::to_string(blocks));

    auto gz_size = slurp(gz_path).size();
    std::printf("box %dx%dx%d (%.0f positions), %zu non-air blocks, 20 states\n", side, side, side, positions,
                blocks);
    std::printf("NBT bytes %zu, gzip file %zu bytes; best of %d runs\n", raw_len, gz_size, repeats);
    std::printf("write, gzip included:   %7.3f s  %6.2f M blocks/s  %6.2f M entries/s\n", best_w,
                blocks / best_w / 1e6, positions / best_w / 1e6);
    std::printf("write, gzip excluded:   %7.3f s  %6.2f M blocks/s  %6.2f M entries/s\n", best_w_raw,
                blocks / best_w_raw / 1e6, positions / best_w_raw / 1e6);
    std::printf("zlib deflate alone:     %7.3f s  (%.0f%% of the gzip write)\n", best_d, 100 * best_d / best_w);
    std::printf("read, gzip included:    %7.3f s  %6.2f M blocks/s  %6.2f M entries/s\n", best_r,
                blocks / best_r / 1e6, positions / best_r / 1e6);
    std::printf("read, gzip excluded:    %7.3f s  %6.2f M blocks/s  %6.2f M entries/s\n", best_rr,
                blocks / best_rr / 1e6, positions / best_rr / 1e6);
    std::printf("zlib inflate alone:     %7.3f s  (%.0f%% of the gzip read)\n", best_z, 100 * best_z / best_r);
    std::remove(gz_path.c_str());
    std::remove(raw_path.c_str());
}
