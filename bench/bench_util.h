// Helpers shared by the benchmarks: timing, fixtures and zlib alone.
#pragma once

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/block_state.h"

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

}  // namespace bench
