#include "stream/sponge_writer.h"

#include <cstdint>
#include <limits>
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

void append_varint(std::vector<std::int8_t>& out, std::uint32_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::int8_t>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::int8_t>(v));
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
    PaletteNumbering() { by_text_.emplace(common::AIR()->to_string(), 0); order_.push_back(common::AIR()->to_string()); }

    std::int32_t number(const StateRef& state) {
        if (auto it = by_state_.find(state); it != by_state_.end()) return it->second;
        std::string text = state->to_string();
        auto [it, added] = by_text_.emplace(text, static_cast<std::int32_t>(order_.size()));
        if (added) order_.push_back(std::move(text));
        by_state_.emplace(state, it->second);
        return it->second;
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
};

}  // namespace

SpongeSchematicOutputStream::SpongeSchematicOutputStream(std::unique_ptr<ByteSink> writer,
                                                         const Boundary& boundary)
    : writer_(std::move(writer)),
      store_(std::make_unique<PagedBlockStore>(PagedBlockStore::new_for_fixed_boundary(boundary))),
      boundary_(boundary) {}

Result<std::size_t> SpongeSchematicOutputStream::write(std::span<const Block> blocks) {
    // BlockStore::insert in effect: each block in list order, first error wins.
    for (const Block& b : blocks) {
        if (auto s = store_->set_block_at(b.position, b.state); !s) return s.failure();
    }
    return blocks.size();
}

Status SpongeSchematicOutputStream::complete() {
    const Boundary& box = boundary_;
    for (std::int32_t size : {box.d_x, box.d_y, box.d_z}) {
        if (size < 0 || size > MAX_SIZE)
            return fail("Sponge: Cannot write " + box.debug_string() +
                        ": sizes must be between 0 and 65535");
    }
    // Every position takes at least one byte of the block data, a byte array
    // with a 32-bit count; a larger box would only fail after walking it all.
    const std::uint64_t volume = static_cast<std::uint64_t>(box.d_x) * static_cast<std::uint64_t>(box.d_y) *
                                 static_cast<std::uint64_t>(box.d_z);
    if (volume > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return fail("Sponge: Cannot write " + box.debug_string() + ": its " + std::to_string(volume) +
                    " positions do not fit the block data (at most 2147483647)");

    PaletteNumbering numbering;
    std::vector<std::int8_t> data;
    auto walk = box.iter(AxisOrder::YZX);
    InterruptCheck interrupt;
    while (auto p = walk->next()) {
        if (interrupt()) return interruption();
        if (!store_->contains(*p))
            return fail("Sponge: BlockStore with boundary " + box.debug_string() + " is missing position " +
                        p->debug_string());
        auto state = store_->block_at(*p);
        if (!state) return state.failure();
        std::int32_t n = *state ? numbering.number(**state) : 0;
        append_varint(data, static_cast<std::uint32_t>(n));
    }

    nbt::Compound blocks;
    blocks.insert("Palette", nbt::Tag{numbering.palette()});
    blocks.insert("Data", nbt::Tag{std::move(data)});
    blocks.insert("BlockEntities", nbt::Tag{nbt::List{}});

    nbt::Compound metadata;
    metadata.insert("Date", nbt::Tag{std::int64_t{0}});

    nbt::Compound schematic;
    schematic.insert("Version", nbt::Tag{VERSION});
    schematic.insert("DataVersion", nbt::Tag{DATA_VERSION});
    schematic.insert("Width", short_tag(box.d_x));
    schematic.insert("Height", short_tag(box.d_y));
    schematic.insert("Length", short_tag(box.d_z));
    schematic.insert("Offset", nbt::Tag{std::vector<std::int32_t>{0, 0, 0}});
    schematic.insert("Blocks", nbt::Tag{std::move(blocks)});
    schematic.insert("Metadata", nbt::Tag{std::move(metadata)});

    nbt::Compound root;
    root.insert("Schematic", nbt::Tag{std::move(schematic)});

    auto bytes = nbt::serialize_nbt(root);
    if (!bytes) return fail("Sponge: NBT encoding error: " + bytes.error());
    auto written = writer_->write(bytes->data(), bytes->size());
    if (!written) return fail(written.error().message);
    return success();
}

}  // namespace quarrix
