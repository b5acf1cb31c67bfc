// The MCEdit reader over decompressed bytes, driven to its end or first error.
#include <cstddef>
#include <cstdint>

#include "fuzz_drive.h"
#include "stream/mcedit_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quarrix::MCEditSchematicInputStream reader(quarrix::fuzz::source_for(data, size));
    quarrix::fuzz::drive(reader, quarrix::fuzz::option(data, size));
    return 0;
}
