// Format detection over decompressed bytes: all four readers side by side
// over the shared stream, driven to the end or the first error. Whatever
// detection hands out must be exactly what one of the readers gives alone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_drive.h"
#include "io/bytes_source.h"
#include "stream/any_reader.h"
#include "stream/mcedit_reader.h"
#include "stream/mojang_reader.h"
#include "stream/qrx_reader.h"
#include "stream/sponge_reader.h"

namespace {

using namespace quarrix;

struct Outcome {
    std::vector<std::string> blocks;
    std::string last;  // "end" or the message
    bool cut = false;  // stopped at the block limit
};

Outcome run(SchematicInputStream& r, std::size_t max) {
    Outcome o;
    std::vector<Block> out;
    while (out.size() < fuzz::MAX_BLOCKS) {
        auto n = r.read(out, max);
        if (!n) {
            o.last = n.error();
            break;
        }
        if (!n->has_value()) {
            o.last = "end";
            break;
        }
    }
    o.cut = o.last.empty();
    for (const Block& b : out) o.blocks.push_back(b.position.to_string() + b.state->to_string());
    return o;
}

template <class R>
Outcome alone(const std::vector<std::uint8_t>& bytes, std::size_t max) {
    R r(std::make_unique<BytesSource>(bytes));
    return run(r, max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t opt = fuzz::option(data, size);
    const std::size_t max = opt & 0x40 ? 4096 : 1 + (opt & 0x3F);
    std::vector<std::uint8_t> bytes(data + (size ? 1 : 0), data + size);

    auto any = AnySchematicInputStream::new_from_known(std::make_unique<BytesSource>(bytes));
    if (opt & 0x80) (void)any->boundary();
    Outcome got = run(*any, max);
    if (got.cut || got.last == "No matching format found") return 0;

    const Outcome alone_outcomes[] = {alone<SpongeSchematicInputStream>(bytes, max),
                                      alone<MojangSchematicInputStream>(bytes, max),
                                      alone<MCEditSchematicInputStream>(bytes, max),
                                      alone<QRXSchematicInputStream>(bytes, max)};
    for (const Outcome& o : alone_outcomes)
        if (!o.cut && o.blocks == got.blocks && o.last == got.last) return 0;
    __builtin_trap();  // detection invented, lost or reordered something
}
