// Block-state text and difference text: no text may crash the parser, the
// printer or the diff/update pair. Texts are not escaped, so a difference of
// states holding separators need not read back; only crashes count here.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/block_state.h"

using quarrix::BlockState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    // First line: a state text; the rest: a difference text applied to it.
    std::size_t nl = all.find('\n');
    std::string_view text = all.substr(0, nl);
    std::string_view diff = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);

    auto parsed = BlockState::from_string(text);
    BlockState base = parsed.ok() ? *parsed : BlockState("minecraft:stone", {{"a", "b"}});
    (void)base.to_string();
    (void)base.debug_string();
    (void)base.is_air();

    auto updated = base.update(diff);
    if (updated.ok()) {
        std::string d = base.difference(*updated);
        auto again = base.update(d);
        (void)updated->to_string();
        if (again.ok()) (void)again->to_string();
    }
    return 0;
}
