#include "stream/mojang_writer.h"

#include <limits>
#include <utility>

#include "nbt/nbt_tree.h"
#include "nbt/nbt_writer.h"

namespace quarrix {

namespace {

constexpr std::size_t OUT_CHUNK = 64 * 1024;
constexpr std::int32_t MAX_LIST = std::numeric_limits<std::int32_t>::max();

// Appends the big-endian bytes of a 32-bit value.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_name(std::vector<std::uint8_t>& out, nbt::TagType type, std::string_view name) {
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(name.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

nbt::Tag int_list(std::int32_t a, std::int32_t b, std::int32_t c) {
    nbt::List l;
    l.element_type = nbt::TagType::Int;
    l.items = {nbt::Tag{a}, nbt::Tag{b}, nbt::Tag{c}};
    return nbt::Tag{std::move(l)};
}

std::int32_t offset(std::int32_t v, std::int32_t min) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(min));
}

}  // namespace

std::size_t MojangSchematicOutputStream::PositionHash::operator()(const BlockPosition& p) const noexcept {
    std::uint64_t h = static_cast<std::uint32_t>(p.x);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(p.y);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(p.z);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

MojangSchematicOutputStream::MojangSchematicOutputStream(std::unique_ptr<ByteSink> writer)
    : writer_(std::move(writer)) {}

std::uint32_t MojangSchematicOutputStream::palette_idx_from_state(const StateRef& state) {
    auto it = palette_indices_.find(state);
    if (it != palette_indices_.end()) return it->second;
    auto index = static_cast<std::uint32_t>(palette_.size());
    palette_.push_back(PaletteEntry{state->name(), state->properties()});
    palette_indices_.emplace(state, index);
    return index;
}

Result<std::size_t> MojangSchematicOutputStream::write(std::span<const Block> blocks) {
    for (const Block& b : blocks) {
        std::uint32_t index = palette_idx_from_state(b.state);
        boundary_ = boundary_.expand_to_include(b.position);
        blocks_.insert_or_assign(b.position, index);
    }
    return blocks.size();
}

Status MojangSchematicOutputStream::write_structure() {
    // Every "pos" is written relative to the box's minimum corner, so blocks
    // with negative coordinates land inside 0 .. size - 1 like all others.
    // The box grows from the all-zero box, so its minimum stays 0 on every
    // axis without a negative coordinate, and there the shift changes nothing.
    const Boundary box = boundary_;
    if (!blocks_.empty() && (!box.has_positions() || box.volume() > static_cast<unsigned>(MAX_LIST)))
        return fail("Failed to serialize NBT: a dense block list of more than " + std::to_string(MAX_LIST) +
                    " entries is too long for NBT");
    const auto count = static_cast<std::int32_t>(box.volume());
    const auto air_index = static_cast<std::int32_t>(palette_idx_from_state(BlockState::air_arc()));

    nbt::Compound root;
    root.insert("DataVersion", nbt::Tag{MOJANG_DATA_VERSION});
    root.insert("size", int_list(box.d_x, box.d_y, box.d_z));
    nbt::List palette;
    palette.element_type = nbt::TagType::Compound;
    for (const PaletteEntry& e : palette_) {
        nbt::Compound entry;
        entry.insert("Name", nbt::Tag{e.name});
        if (e.properties) {
            nbt::Compound props;
            for (const auto& [k, v] : *e.properties) props.insert(k, nbt::Tag{v});
            entry.insert("Properties", nbt::Tag{std::move(props)});
        }
        palette.items.push_back(nbt::Tag{std::move(entry)});
    }
    root.insert("palette", nbt::Tag{std::move(palette)});
    auto head = nbt::serialize_nbt(root);
    if (!head) return fail("Failed to serialize NBT: " + head.error());

    // The dense "blocks" list can be far larger than everything else, so it
    // is encoded straight into the sink after the rest of the root compound
    // (whose closing End byte is held back until the list is done).
    std::vector<std::uint8_t> out = std::move(*head);
    out.pop_back();
    put_name(out, nbt::TagType::List, "blocks");
    out.push_back(static_cast<std::uint8_t>(count > 0 ? nbt::TagType::Compound : nbt::TagType::End));
    put32(out, static_cast<std::uint32_t>(count));

    auto drain = [&]() -> Status {
        if (out.empty()) return success();
        auto w = writer_->write(out.data(), out.size());
        out.clear();
        if (!w) return fail("Failed to serialize NBT: io error: " + w.error().message);
        return success();
    };
    BoundaryIterator walk(box, AxisOrder::XYZ);
    while (auto p = walk.next()) {
        auto it = blocks_.find(*p);
        std::int32_t state = it == blocks_.end() ? air_index : static_cast<std::int32_t>(it->second);
        put_name(out, nbt::TagType::List, "pos");
        out.push_back(static_cast<std::uint8_t>(nbt::TagType::Int));
        put32(out, 3);
        put32(out, static_cast<std::uint32_t>(offset(p->x, box.min_x)));
        put32(out, static_cast<std::uint32_t>(offset(p->y, box.min_y)));
        put32(out, static_cast<std::uint32_t>(offset(p->z, box.min_z)));
        put_name(out, nbt::TagType::Int, "state");
        put32(out, static_cast<std::uint32_t>(state));
        out.push_back(static_cast<std::uint8_t>(nbt::TagType::End));
        if (out.size() >= OUT_CHUNK) {
            if (auto s = drain(); !s) return s;
        }
    }
    out.push_back(static_cast<std::uint8_t>(nbt::TagType::End));
    return drain();
}

Status MojangSchematicOutputStream::complete() {
    Status written = write_structure();
    // The sink is flushed whatever happened above; a flush failure wins.
    auto flushed = writer_->flush();
    if (!flushed) return fail("Failed to flush NBT: " + flushed.error().message);
    return written;
}

}  // namespace quarrix
