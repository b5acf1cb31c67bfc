// Helpers shared by the benchmarks: timing, fixtures and zlib alone.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/block_state.h"
#include "common/boundary.h"
#include "io/buffered_sink.h"
#include "io/gzip_chain.h"
#include "stream/stream.h"
#include "truncating_file_sink.h"

namespace bench {

using quarrix::BlockState;
using quarrix::StateRef;
using quarrix::make_state;
using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

// Air and 19 other states; `extra` is appended inside the brackets of the
// states that have properties.
inline std::vector<StateRef> make_states(const std::string& extra = "") {
    std::vector<StateRef> s{BlockState::air_arc()};
    const char* names[] = {"stone", "dirt", "grass_block", "oak_log", "oak_planks", "cobblestone", "sand"};
    for (int i = 0; s.size() < 20; ++i) {
        std::string t = std::string("minecraft:") + names[i % 7];
        if (i >= 7) t += "[level=" + std::to_string(i / 7) + extra + "]";
        s.push_back(make_state(*BlockState::from_string(t)));
    }
    return s;
}

// Random-ish content: each position keeps the previous state with
// probability 1/2 (mean run 2), else takes one of the 20 states at random.
struct RandomRuns {
    std::vector<StateRef> states = make_states();
    std::mt19937 rng{12345};
    std::size_t last = 1;
    const StateRef& next() {
        if (rng() & 1) last = rng() % states.size();
        return states[last];
    }
};

inline std::vector<std::uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline double zlib_inflate(const std::vector<std::uint8_t>& gz, std::size_t& out_len) {
    auto t0 = Clock::now();
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) die("inflateInit2");
    zs.next_in = const_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    std::uint8_t buf[8192];
    out_len = 0;
    int rc;
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) die("inflate");
        out_len += sizeof buf - zs.avail_out;
    } while (rc != Z_STREAM_END);
    inflateEnd(&zs);
    return seconds(Clock::now() - t0);
}

inline double zlib_deflate(const std::vector<std::uint8_t>& raw) {
    auto t0 = Clock::now();
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
    zs.next_in = const_cast<Bytef*>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    std::uint8_t buf[8192];
    int rc;
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        rc = deflate(&zs, Z_FINISH);
    } while (rc == Z_OK || rc == Z_BUF_ERROR);
    deflateEnd(&zs);
    return seconds(Clock::now() - t0);
}


struct WriteResult {
    double write_s = 0;
    std::size_t blocks = 0;  // non-air blocks handed to the writer
};

// A file sink, behind the gzip-encoding chain or a plain 8192-byte buffer.
inline std::unique_ptr<quarrix::ByteSink> bench_sink(const std::string& path, bool gzip) {
    auto sink = quarrix::create_file_sink(path);
    if (!sink) die(sink.error().message);
    std::unique_ptr<quarrix::ByteSink> out = std::move(sink).value();
    if (gzip) return quarrix::make_gzip_encoding_chain(std::move(out));
    return std::make_unique<quarrix::BufferedSink>(std::move(out));
}

// Writes `blocks` in batches, completes and releases the writer; the seconds
// all of that took.
inline double write_in_batches(std::unique_ptr<quarrix::SchematicOutputStream> w,
                               const std::vector<quarrix::Block>& blocks) {
    auto t0 = Clock::now();
    using quarrix::BATCH_SIZE;
    for (std::size_t i = 0; i < blocks.size(); i += BATCH_SIZE) {
        auto r = w->write(std::span<const quarrix::Block>(blocks.data() + i, std::min(BATCH_SIZE, blocks.size() - i)));
        if (!r) die(r.error());
    }
    auto c = w->complete();
    if (!c) die(c.error());
    w.reset();
    return seconds(Clock::now() - t0);
}

// Writes `content` over every position of `box` in XYZ, timing only the
// writer's calls (write, complete and the release of its chain).
template <class Content>
WriteResult timed_write(std::unique_ptr<quarrix::SchematicOutputStream> w, const quarrix::Boundary& box,
                        Content& content) {
    using namespace quarrix;
    BoundaryIterator walk(box, AxisOrder::XYZ);
    std::vector<Block> batch;
    batch.reserve(BATCH_SIZE);
    WriteResult res;
    Clock::duration spent{};
    for (bool more = true; more;) {
        batch.clear();
        while (batch.size() < BATCH_SIZE) {
            auto p = walk.next();
            if (!p) {
                more = false;
                break;
            }
            const StateRef& s = content.next();
            if (!s->is_air()) batch.push_back(Block{s, *p});  // readers never hand out air
        }
        res.blocks += batch.size();
        auto t0 = Clock::now();
        auto r = w->write(batch);
        spent += Clock::now() - t0;
        if (!r) die(r.error());
    }
    auto t0 = Clock::now();
    auto c = w->complete();
    if (!c) die(c.error());
    w.reset();  // release: finish the member, close the file
    spent += Clock::now() - t0;
    res.write_s = seconds(spent);
    return res;
}

}  // namespace bench
