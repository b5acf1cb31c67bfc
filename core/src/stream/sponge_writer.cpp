#include "stream/sponge_writer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/block_state.h"
#include "common/interrupt.h"
#include "nbt/nbt_tree.h"
#include "nbt/nbt_writer.h"

namespace quarrix {

namespace {

constexpr std::int32_t VERSION = 3;
constexpr std::int32_t DATA_VERSION = 3129;
// Sizes are stored as unsigned 16-bit values.
constexpr std::int32_t MAX_SIZE = 65535;

void append_varint(std::vector<std::uint8_t>& out, std::uint32_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

nbt::Tag short_tag(std::int32_t size) {
    return nbt::Tag{static_cast<std::int16_t>(static_cast<std::uint16_t>(size))};
}

// Palette numbers by first meeting. Keyed by the text form, since that is
// what the file stores: two states that differ only in the order of their
// pairs must share one entry, or one of them would be lost. The state map
// in front saves building the text for every position.
class PaletteNumbering {
public:
    PaletteNumbering() {
        by_text_.emplace(common::AIR()->to_string(), 0);
        order_.push_back(common::AIR()->to_string());
    }

    std::int32_t number(const StateRef& state) {
        if (auto it = by_state_.find(state); it != by_state_.end()) return it->second;
        std::string text = state->to_string();
        // Every distinct state, not only the first of a key: a name holding
        // brackets shares its text form with the state it spells out.
        if (!unreadable_) {
            auto parsed = BlockState::from_string(text);
            if (!parsed || !same_text_form(*parsed, *state)) unreadable_ = text;
        }
        auto [it, added] = by_text_.emplace(text, static_cast<std::int32_t>(order_.size()));
        if (added) order_.push_back(std::move(text));
        by_state_.emplace(state, it->second);
        return it->second;
    }

    // Fails for the first state numbered whose key the reader would not give
    // back as that state, by name and pairs: another state, or none at all.
    Status check_keys() const {
        if (unreadable_)
            return fail("Sponge: Block state " + quoted_text(*unreadable_) +
                        " cannot be written so that it reads back as itself; save it in the Mojang format, "
                        "which stores names and properties apart");
        return success();
    }

    // Entries in number order.
    nbt::Compound palette() const {
        nbt::Compound c;
        for (std::size_t i = 0; i < order_.size(); ++i)
            c.insert(order_[i], nbt::Tag{static_cast<std::int32_t>(i)});
        return c;
    }

private:
    std::unordered_map<StateRef, std::int32_t, StateRefHash, StateRefEq> by_state_;
    std::unordered_map<std::string, std::int32_t> by_text_;
    std::vector<std::string> order_;
    std::optional<std::string> unreadable_;
};

// The bytes of a compound's entries, without the root's header and End.
Result<std::vector<std::uint8_t>> entry_bytes(const nbt::Compound& c) {
    auto bytes = nbt::serialize_nbt(c);
    if (!bytes) return bytes.failure();
    // Root header: type byte and an empty name; the last byte is End.
    return std::vector<std::uint8_t>(bytes->begin() + 3, bytes->end() - 1);
}

std::size_t varint_size(std::uint32_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Bytes of block data handed to the sink per write.
constexpr std::size_t CHUNK = 64 * 1024;

}  // namespace

SpongeSchematicOutputStream::SpongeSchematicOutputStream(std::unique_ptr<ByteSink> writer,
                                                         const Boundary& boundary)
    : writer_(std::move(writer)), store_(PagedBlockStore::new_for_fixed_boundary(boundary)), boundary_(boundary) {}

Result<std::size_t> SpongeSchematicOutputStream::write(std::span<const Block> blocks) {
    // BlockStore::insert in effect: each block in list order, first error wins.
    for (const Block& b : blocks) {
        if (auto s = store_.set_block_at(b.position, b.state); !s) return s.failure();
    }
    return blocks.size();
}

Status SpongeSchematicOutputStream::write_tree() {
    const Boundary& box = boundary_;
    for (std::int32_t size : {box.d_x, box.d_y, box.d_z}) {
        if (size < 0 || size > MAX_SIZE)
            return fail("Sponge: Cannot write " + box.debug_string() +
                        ": sizes must be between 0 and 65535");
    }
    const std::uint64_t dx = static_cast<std::uint32_t>(box.d_x), dy = static_cast<std::uint32_t>(box.d_y),
                        dz = static_cast<std::uint32_t>(box.d_z);
    const std::uint64_t volume = dx * dy * dz;
    // Every position takes at least one byte of the block data, a byte array
    // with a 32-bit count.
    if (volume > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return fail("Sponge: Cannot write " + box.debug_string() + ": its " + std::to_string(volume) +
                    " positions do not fit the block data (at most 2147483647)");
    // Only filled cells are walked: every other position is air, number 0,
    // one byte. The walk is in the data's order, so states are numbered in
    // the order in which the data meets them.
    PaletteNumbering numbering;
    std::uint64_t length = volume;
    InterruptCheck interrupt;
    for (auto walk = store_.iter_occupied(AxisOrder::YZX); auto p = walk->next();) {
        if (interrupt()) return interruption();
        auto state = store_.block_at(*p);
        if (!state) return state.failure();
        if (*state) length += varint_size(static_cast<std::uint32_t>(numbering.number(**state))) - 1;
    }
    if (auto s = numbering.check_keys(); !s) return s;
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return fail("Sponge: Cannot write " + box.debug_string() + ": its block data of " + std::to_string(length) +
                    " bytes does not fit a byte array (at most 2147483647)");

    // Everything before the data, as one tree whose three closing End tags
    // (of "Blocks", "Schematic" and the root) are held back.
    nbt::Compound blocks;
    blocks.insert("Palette", nbt::Tag{numbering.palette()});
    nbt::Compound schematic;
    schematic.insert("Version", nbt::Tag{VERSION});
    schematic.insert("DataVersion", nbt::Tag{DATA_VERSION});
    schematic.insert("Width", short_tag(box.d_x));
    schematic.insert("Height", short_tag(box.d_y));
    schematic.insert("Length", short_tag(box.d_z));
    schematic.insert("Offset", nbt::Tag{std::vector<std::int32_t>{0, 0, 0}});
    schematic.insert("Blocks", nbt::Tag{std::move(blocks)});
    nbt::Compound root;
    root.insert("Schematic", nbt::Tag{std::move(schematic)});
    auto head = nbt::serialize_nbt(root);
    if (!head) return fail("Sponge: NBT encoding error: " + head.error());
    head->resize(head->size() - 3);

    // What follows the data: the rest of "Blocks", then "Metadata".
    nbt::Compound after_data;
    after_data.insert("BlockEntities", nbt::Tag{nbt::List{}});
    nbt::Compound metadata;
    metadata.insert("Date", nbt::Tag{std::int64_t{0}});
    nbt::Compound after_blocks;
    after_blocks.insert("Metadata", nbt::Tag{std::move(metadata)});
    auto tail_a = entry_bytes(after_data);
    auto tail_b = entry_bytes(after_blocks);
    if (!tail_a) return fail("Sponge: NBT encoding error: " + tail_a.error());
    if (!tail_b) return fail("Sponge: NBT encoding error: " + tail_b.error());

    std::vector<std::uint8_t> out = std::move(*head);
    out.push_back(static_cast<std::uint8_t>(nbt::TagType::ByteArray));
    for (char b : {'\0', '\4', 'D', 'a', 't', 'a'}) out.push_back(static_cast<std::uint8_t>(b));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));

    auto send = [&](const std::uint8_t* data, std::size_t n) -> Status {
        if (n == 0) return success();
        auto w = writer_->write(data, n);
        if (!w) return fail(w.error().message);
        return success();
    };
    if (auto s = send(out.data(), out.size()); !s) return s;

    // The data itself, in pieces: runs of air between the filled cells.
    std::vector<std::uint8_t> chunk;
    chunk.reserve(CHUNK + 8);
    auto flush_if_full = [&]() -> Status {
        if (chunk.size() < CHUNK) return success();
        // A piece costs about a millisecond of compression: poll each time.
        if (interrupt(InterruptCheck::INTERVAL)) return interruption();
        auto s = send(chunk.data(), chunk.size());
        chunk.clear();
        return s;
    };
    std::uint64_t cursor = 0;  // positions of the YZX walk written so far
    auto emit_air = [&](std::uint64_t upto) -> Status {
        while (cursor < upto) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(upto - cursor, CHUNK - chunk.size()));
            chunk.insert(chunk.end(), k, 0);
            cursor += k;
            if (auto s = flush_if_full(); !s) return s;
        }
        return success();
    };
    for (auto walk = store_.iter_occupied(AxisOrder::YZX); auto p = walk->next();) {
        // A piece of dense data holds 64 Ki cells: the walk alone is longer
        // than a poll interval.
        if (interrupt()) return interruption();
        auto state = store_.block_at(*p);
        if (!state) return state.failure();
        const std::uint64_t at = ((std::uint64_t{static_cast<std::uint32_t>(p->y) - static_cast<std::uint32_t>(box.min_y)} * dz) +
                                  (static_cast<std::uint32_t>(p->z) - static_cast<std::uint32_t>(box.min_z))) * dx +
                                 (static_cast<std::uint32_t>(p->x) - static_cast<std::uint32_t>(box.min_x));
        if (auto s = emit_air(at); !s) return s;
        append_varint(chunk, static_cast<std::uint32_t>(*state ? numbering.number(**state) : 0));
        cursor = at + 1;
        if (auto s = flush_if_full(); !s) return s;
    }
    if (auto s = emit_air(volume); !s) return s;
    if (auto s = send(chunk.data(), chunk.size()); !s) return s;

    out.clear();
    out.insert(out.end(), tail_a->begin(), tail_a->end());
    out.push_back(static_cast<std::uint8_t>(nbt::TagType::End));  // "Blocks"
    out.insert(out.end(), tail_b->begin(), tail_b->end());
    out.push_back(static_cast<std::uint8_t>(nbt::TagType::End));  // "Schematic"
    out.push_back(static_cast<std::uint8_t>(nbt::TagType::End));  // root
    return send(out.data(), out.size());
}

Status SpongeSchematicOutputStream::complete() {
    if (auto s = write_tree(); !s) return s;
    auto flushed = writer_->flush();
    if (!flushed) return fail(flushed.error().message);
    return success();
}

}  // namespace quarrix
