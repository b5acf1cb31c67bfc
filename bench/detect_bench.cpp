// Cost of format detection: a large QRX file (256^3 box, about 20 states)
// and a large Sponge file, each read to the end once with its own reader and
// once through detection, over the gzip-decoding chain from a file.
//
//   detect_bench [work-dir] [repeats]
// Prints the best of `repeats` runs of each and the ratio.
#include "bench_util.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/file_sink.h"
#include "io/file_source.h"
#include "io/gzip_chain.h"
#include "stream/any_reader.h"
#include "stream/qrx_reader.h"
#include "stream/qrx_writer.h"
#include "stream/sponge_reader.h"
#include "stream/sponge_writer.h"

using namespace quarrix;
using Clock = std::chrono::steady_clock;

namespace {

using namespace bench;



// Writes a box of random-ish content (a state kept with probability 1/2,
// else one of 20 at random) with the given writer; returns the block count.
std::size_t write_box(const Boundary& box, std::unique_ptr<SchematicOutputStream> w) {
    auto states = make_states();
    std::mt19937 rng(12345);
    std::size_t last = 1, count = 0;
    BoundaryIterator walk(box, AxisOrder::XYZ);
    std::vector<Block> batch;
    for (bool more = true; more;) {
        batch.clear();
        while (batch.size() < BATCH_SIZE) {
            auto p = walk.next();
            if (!p) {
                more = false;
                break;
            }
            if (rng() & 1) last = rng() % states.size();
            if (!states[last]->is_air()) batch.push_back(Block{states[last], *p});
        }
        count += batch.size();
        if (auto r = w->write(batch); !r) die(r.error());
    }
    if (auto c = w->complete(); !c) die(c.error());
    return count;
}

std::unique_ptr<ByteSink> gzip_file_sink(const std::string& path) {
    auto sink = create_file_sink(path);
    if (!sink) die(sink.error().message);
    return make_gzip_encoding_chain(std::move(sink).value());
}

std::unique_ptr<ByteSource> gzip_file_source(const std::string& path) {
    auto src = open_file_source(path);
    if (!src) die(src.error().message);
    return make_gzip_decoding_chain(std::move(src).value());
}

using Maker = std::function<std::unique_ptr<SchematicInputStream>(std::unique_ptr<ByteSource>)>;

// Seconds to open and read the whole file in bulks of `bulk`.
double time_read(const std::string& path, const Maker& make, std::size_t bulk, std::size_t expected) {
    auto t0 = Clock::now();
    auto reader = make(gzip_file_source(path));
    std::size_t n = 0;
    std::vector<Block> batch;
    for (;;) {
        batch.clear();
        auto c = reader->read(batch, bulk);
        if (!c) die(c.error());
        if (!*c) break;
        n += **c;
    }
    reader.reset();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (n != expected) die("read " + std::to_string(n) + " blocks of " + std::to_string(expected));
    return s;
}

void compare(const char* what, const std::string& path, const Maker& own, std::size_t blocks, int repeats) {
    Maker any = [](std::unique_ptr<ByteSource> s) -> std::unique_ptr<SchematicInputStream> {
        return AnySchematicInputStream::new_from_known(std::move(s));
    };
    for (std::size_t bulk : {std::size_t{1024}, BATCH_SIZE}) {
        double best_own = 1e9, best_any = 1e9;
        for (int i = 0; i < repeats; ++i) {
            best_own = std::min(best_own, time_read(path, own, bulk, blocks));
            best_any = std::min(best_any, time_read(path, any, bulk, blocks));
        }
        std::printf("%-7s bulk %4zu: own reader %7.3f s, detection %7.3f s, ratio %.2f\n", what, bulk, best_own,
                    best_any, best_any / best_own);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;

    const Boundary qbox(0, 0, 0, 256, 256, 256);
    const std::string qrx = dir + "/detect_bench.qrx";
    std::size_t qblocks =
        write_box(qbox, std::make_unique<QRXSchematicOutputStream>(gzip_file_sink(qrx), AxisOrder::XYZ, qbox));
    std::printf("QRX 256x256x256, %zu blocks; best of %d runs\n", qblocks, repeats);
    compare("QRX", qrx, [](std::unique_ptr<ByteSource> s) -> std::unique_ptr<SchematicInputStream> {
        return std::make_unique<QRXSchematicInputStream>(std::move(s));
    }, qblocks, repeats);
    std::remove(qrx.c_str());

    const Boundary sbox(0, 0, 0, 256, 128, 256);
    const std::string sponge = dir + "/detect_bench.schem";
    std::size_t sblocks = write_box(sbox, std::make_unique<SpongeSchematicOutputStream>(gzip_file_sink(sponge), sbox));
    std::printf("Sponge 256x128x256, %zu blocks; best of %d runs\n", sblocks, repeats);
    compare("Sponge", sponge, [](std::unique_ptr<ByteSource> s) -> std::unique_ptr<SchematicInputStream> {
        return std::make_unique<SpongeSchematicInputStream>(std::move(s));
    }, sblocks, repeats);
    std::remove(sponge.c_str());
}
