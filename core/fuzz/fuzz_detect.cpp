// Format detection over decompressed bytes: all four readers side by side
// over the shared stream, driven to the end or the first error.
#include <cstddef>
#include <cstdint>

#include "fuzz_drive.h"
#include "stream/any_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reader = quarrix::AnySchematicInputStream::new_from_known(quarrix::fuzz::source_for(data, size));
    quarrix::fuzz::drive(*reader, quarrix::fuzz::option(data, size));
    return 0;
}
