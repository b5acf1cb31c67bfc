#include "stream/mcedit_reader.h"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/interrupt.h"
#include "common/log.h"
#include "nbt/nbt_reader.h"
#include "nbt/nbt_tree.h"
#include "stream/legacy_ids.h"

namespace quarrix {

namespace {

// Lists longer than this are refused by the NBT reader. Arrays are not
// limited: they are read in slices, so the input itself bounds them, and
// "Blocks" and "Data" hold one byte per position of boxes larger than this.
constexpr std::size_t MAX_LIST_LENGTH = 10'000'000;

// What the reader uses of the tree; the rest is read and checked but not
// kept, so a file of another format costs little more than its bytes.
const nbt::Selection& used_members() {
    using nbt::TagType;
    static const nbt::Selection ids{{}, TagType::String};
    static const nbt::Selection root{{
        {"Width", TagType::Short},
        {"Height", TagType::Short},
        {"Length", TagType::Short},
        {"Blocks", TagType::ByteArray},
        {"Data", TagType::ByteArray},
        {"AddBlocks", TagType::ByteArray},
        {"BlockIds", TagType::Compound, &ids},
    }};
    return root;
}

// Decimal signed 32-bit: optional sign, one or more ASCII digits, no overflow.
std::optional<std::int32_t> parse_decimal_i32(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i == s.size()) return std::nullopt;
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(
                                              std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        magnitude = magnitude * 10 + (s[i] - '0');
        if (magnitude > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

const std::vector<std::int8_t>* byte_array(const nbt::Compound& root, std::string_view key) {
    const nbt::Tag* tag = root.find(key);
    return tag ? tag->get<std::vector<std::int8_t>>() : nullptr;
}

const std::int16_t* short_tag(const nbt::Compound& root, std::string_view key) {
    const nbt::Tag* tag = root.find(key);
    return tag ? tag->get<std::int16_t>() : nullptr;
}

Result<StateRef> resolve(std::int32_t id, std::uint8_t data,
                         const std::unordered_map<std::int32_t, std::string>& id_map, LogGate& log) {
    if (auto it = id_map.find(id); it != id_map.end()) {
        auto state = BlockState::from_string(it->second);
        if (!state) return state.failure();
        return make_state(std::move(*state));
    }
    // Without the table every pair would turn into air with a warning.
    if (auto s = legacy_ids::table_status(); !s) return s.failure();
    // Where a rule reads the data value, the table's exact key would drop
    // what the value holds (data 0 of stairs is a facing, too).
    if (!legacy_ids::rule_reads(id, data)) {
        if (auto name = legacy_ids::get_legacy_type(id, data)) {
            auto state = BlockState::from_string(*name);
            if (!state) return state.failure();
            return make_state(std::move(*state));
        }
    }
    if (auto state = legacy_ids::convert_legacy_data_to_modern_properties(id, data)) {
        if (log.enabled(LogLevel::Debug)) {
            log_line(LogLevel::Debug, "MCEdit: Converted legacy block ID " + std::to_string(id) +
                                          " with data " + std::to_string(data) + " to modern state " +
                                          state->debug_string());
            // The host's log handler may have asked to stop.
            if (poll_interrupt()) return interruption();
        }
        return make_state(std::move(*state));
    }
    if (log.enabled(LogLevel::Warning)) {
        log_line(LogLevel::Warning, "MCEdit: Warning - Unrecognized block ID " + std::to_string(id) +
                                        " with data " + std::to_string(data) + ", treating as air");
        if (poll_interrupt()) return interruption();
    }
    return make_state(BlockState::air());
}

}  // namespace

MCEditSchematicInputStream::MCEditSchematicInputStream(std::unique_ptr<ByteSource> reader)
    : reader_(std::move(reader)) {}

std::int32_t MCEditSchematicInputStream::read_block_id(std::span<const std::int8_t> blocks,
                                                        std::size_t i,
                                                        const std::vector<std::int8_t>* add_blocks) {
    std::int32_t id = static_cast<std::uint8_t>(blocks[i]);
    if (add_blocks && i / 2 < add_blocks->size()) {
        const auto packed = static_cast<std::uint8_t>((*add_blocks)[i / 2]);
        const std::int32_t high = (i % 2 == 0) ? (packed & 0x0F) : (packed >> 4);
        id += 256 * high;
    }
    return id;
}

Status MCEditSchematicInputStream::read_nbt() {
    if (store_) return fail("MCEdit: Blocks have already been read, cannot read NBT header");

    // Read to the end, so that a damaged or cut gzip trailer is reported.
    auto parsed = nbt::read_nbt(*reader_, {MAX_LIST_LENGTH, std::numeric_limits<std::size_t>::max(),
                                           &used_members(), true});
    if (!parsed) return fail("MCEdit: Failed to read NBT data: " + parsed.error());
    // read_nbt only yields compound roots, so the root check is its business.
    const nbt::Compound& root = parsed->root;

    const std::int16_t* width = short_tag(root, "Width");
    if (!width) return fail("MCEdit: Missing or invalid 'Width' tag");
    const std::int16_t* height = short_tag(root, "Height");
    if (!height) return fail("MCEdit: Missing or invalid 'Height' tag");
    const std::int16_t* length = short_tag(root, "Length");
    if (!length) return fail("MCEdit: Missing or invalid 'Length' tag");

    const std::vector<std::int8_t>* blocks = byte_array(root, "Blocks");
    if (!blocks) return fail("MCEdit: Missing or invalid 'Blocks' tag");
    const std::vector<std::int8_t>* data = byte_array(root, "Data");
    if (!data) return fail("MCEdit: Missing or invalid 'Data' tag");

    const std::vector<std::int8_t>* add_blocks = byte_array(root, "AddBlocks");
    std::unordered_map<std::int32_t, std::string> id_map;
    if (const nbt::Tag* ids = root.find("BlockIds")) {
        if (const auto* compound = ids->get<nbt::Compound>()) {
            for (const auto& [name, value] : *compound) {
                const std::string* text = value.get<std::string>();
                if (!text) continue;
                if (auto id = parse_decimal_i32(*text)) id_map.insert_or_assign(*id, name);
            }
        }
    }

    const Boundary box(0, 0, 0, *width, *height, *length);
    boundary_ = box;
    store_ = std::make_unique<PagedBlockStore>(PagedBlockStore::new_for_fixed_boundary(box));

    const std::int64_t volume = static_cast<std::int64_t>(*width) * *height * *length;
    if (volume == 0) return fail("MCEdit: Boundary volume is zero, cannot read blocks");
    if (blocks->size() != data->size())
        return fail("MCEdit: 'Blocks' and 'Data' arrays must be the same length");
    if (static_cast<std::int64_t>(blocks->size()) != volume)
        return fail("MCEdit: 'Blocks' array length " + std::to_string(blocks->size()) +
                    " does not match expected volume " + std::to_string(volume));

    std::unordered_map<std::uint32_t, StateRef> cache;
    LogGate log;
    // Two negative sizes give a positive volume but no position to fill.
    if (!box.has_positions()) return success();
    // Index i is the i-th position of the YZX walk: x = i mod Width, then z,
    // then y. Both arrays hold exactly one byte per position (checked above),
    // so no index runs past them. Identifier 0, most of a sparse file, leaves
    // its position empty: such bytes are passed eight at a time, and only the
    // others cost a position and a store.
    const auto* ids = reinterpret_cast<const std::uint8_t*>(blocks->data());
    const auto* add = add_blocks ? reinterpret_cast<const std::uint8_t*>(add_blocks->data()) : nullptr;
    const std::size_t add_size = add_blocks ? add_blocks->size() : 0;
    const std::size_t count = blocks->size();
    const auto w = static_cast<std::size_t>(*width);
    const auto l = static_cast<std::size_t>(*length);
    const auto zero_word = [](const std::uint8_t* p, std::size_t n) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        return word == 0;
    };
    InterruptCheck interrupt;
    for (std::size_t i = 0; i < count;) {
        // Eight identifiers whose low bytes and AddBlocks nibbles are all 0.
        if (i % 2 == 0 && i + 8 <= count && zero_word(ids + i, 8) &&
            (i / 2 >= add_size || (i / 2 + 4 <= add_size && zero_word(add + i / 2, 4)))) {
            i += 8;
            if (interrupt(8)) return interruption();
            continue;
        }
        if (interrupt()) return interruption();
        const std::int32_t id = read_block_id(*blocks, i, add_blocks);
        if (id == 0) {
            ++i;
            continue;
        }
        const BlockPosition p{static_cast<std::int32_t>(i % w), static_cast<std::int32_t>(i / (w * l)),
                              static_cast<std::int32_t>(i / w % l)};
        const auto value = static_cast<std::uint8_t>((*data)[i] & 0x0F);
        const std::uint32_t key = static_cast<std::uint32_t>(id) * 16 + value;
        auto it = cache.find(key);
        if (it == cache.end()) {
            auto state = resolve(id, value, id_map, log);
            if (!state) return state.failure();
            it = cache.emplace(key, std::move(*state)).first;
        }
        if (auto s = store_->set_block_at(p, it->second); !s) return s;
        ++i;
    }
    return success();
}

Status MCEditSchematicInputStream::ensure_header() {
    if (header_read_) return success();
    if (auto s = read_nbt(); !s) return s;
    header_read_ = true;
    return success();
}

Result<ReadCount> MCEditSchematicInputStream::read(std::vector<Block>& out, std::size_t max) {
    if (auto s = ensure_header(); !s) return s.failure();
    if (max == 0) return ReadCount{0};
    if (walk_done_) return END_OF_STREAM;
    const Boundary& box = *boundary_;
    // Only the filled cells, in XYZ order, as the whole walk of the box would
    // meet them: a sparse box costs its blocks, not its volume. The store
    // is complete, so one walk serves every call.
    if (!walk_) {
        walk_ = store_->iter_occupied(AxisOrder::XYZ);
        for (const StateRef& state : store_->palette()) air_.push_back(state->is_air());
    }
    const std::vector<StateRef>& palette = store_->palette();
    std::size_t appended = 0;
    while (auto p = walk_->next()) {
        const std::uint32_t id = walk_->last_cell() - 1;
        if (!air_[id]) {
            out.push_back(Block{palette[id], *p});
            ++appended;
        }
        // Index in the full XYZ walk (z fastest), plus one.
        consumed_ = (static_cast<std::uint64_t>(p->x) * static_cast<std::uint64_t>(box.d_y) +
                     static_cast<std::uint64_t>(p->y)) *
                        static_cast<std::uint64_t>(box.d_z) +
                    static_cast<std::uint64_t>(p->z) + 1;
        if (appended == max) return ReadCount{appended};
    }
    walk_done_ = true;
    walk_.reset();
    consumed_ = box.has_positions() ? static_cast<std::uint64_t>(box.volume()) : 0;
    if (appended == 0) return END_OF_STREAM;
    return ReadCount{appended};
}

Result<std::optional<Boundary>> MCEditSchematicInputStream::boundary() {
    if (auto s = ensure_header(); !s) return s.failure();
    return boundary_;
}

}  // namespace quarrix
