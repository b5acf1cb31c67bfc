// The gzip-decoding chain over arbitrary compressed bytes, read in uneven
// pieces to its end or first error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/bytes_source.h"
#include "io/gzip_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto chain = quarrix::make_gzip_decoding_chain(
        std::make_unique<quarrix::BytesSource>(std::vector<std::uint8_t>(data, data + size)));
    std::vector<std::uint8_t> buf(65536);
    std::size_t total = 0;
    for (std::size_t i = 0; total < (std::size_t{64} << 20); ++i) {
        std::size_t want = 1 + (i * 2654435761u) % buf.size();
        auto r = chain->read(buf.data(), want);
        if (!r) {
            // After an error the chain reports the end or the same failure.
            (void)chain->read(buf.data(), 1);
            break;
        }
        if (*r > want) __builtin_trap();
        if (*r == 0) break;
        total += *r;
    }
    return 0;
}
