// The whole input path of open for an unnamed format: compressed bytes, the
// gzip-decoding chain, detection, driven to the end or the first error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_drive.h"
#include "io/bytes_source.h"
#include "io/gzip_chain.h"
#include "stream/any_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto chain = quarrix::make_gzip_decoding_chain(
        std::make_unique<quarrix::BytesSource>(std::vector<std::uint8_t>(data, data + size)));
    auto reader = quarrix::AnySchematicInputStream::new_from_known(std::move(chain));
    // Vary the batch sizes by the input's length: its first byte is the gzip magic.
    quarrix::fuzz::drive(*reader, static_cast<std::uint8_t>(size));
    return 0;
}
