#include "stream/sponge_reader.h"

#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/block_state.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "nbt/nbt_reader.h"

namespace quarrix {

namespace {

// Lists longer than this are refused by the NBT reader. Byte arrays are not
// limited: the block data holds one entry per position of boxes far larger
// than this.
constexpr std::size_t MAX_LIST_LENGTH = 10'000'000;

// What the reader uses of the tree: the sizes, the palette and the block
// data, in the root or under "Schematic". The rest is read and checked but
// not kept, so a file of another format costs little more than its bytes.
const nbt::Selection& used_members() {
    using nbt::TagType;
    static const nbt::Selection palette{{}, TagType::Int};
    static const nbt::Selection blocks{{{"Palette", TagType::Compound, &palette}, {"Data", TagType::ByteArray}}};
    static const std::vector<nbt::Selection::Member> schematic_members = {
        {"Width", TagType::Short},
        {"Height", TagType::Short},
        {"Length", TagType::Short},
        {"Blocks", TagType::Compound, &blocks},
        {"Palette", TagType::Compound, &palette},
        {"BlockData", TagType::ByteArray},
    };
    static const nbt::Selection schematic{schematic_members};
    static const nbt::Selection root = [] {
        nbt::Selection r{schematic_members};
        r.members.push_back({"Schematic", TagType::Compound, &schematic});
        return r;
    }();
    return root;
}

// A size tag as unsigned 16 bits; nothing when absent or not a Short.
std::optional<std::int32_t> size_tag(const nbt::Compound& c, const char* key) {
    const nbt::Tag* t = c.find(key);
    if (!t) return std::nullopt;
    const auto* s = t->get<std::int16_t>();
    if (!s) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint16_t>(*s));
}

// The compound that holds "Palette" and "Data" ("Blocks"), or nothing when the
// older tags stand in the schematic compound itself.
Result<const nbt::Compound*> blocks_container(const nbt::Compound& schematic) {
    const nbt::Tag* blocks = schematic.find("Blocks");
    if (!blocks) return static_cast<const nbt::Compound*>(nullptr);
    const auto* c = blocks->get<nbt::Compound>();
    if (!c) return fail("Sponge: 'Blocks' tag is not a Compound");
    return c;
}

// Walks the var-ints of the block data. Returns false at the end of the
// array; fails on a var-int that is too long or cut off.
class VarIntReader {
public:
    explicit VarIntReader(const std::vector<std::int8_t>& data) : data_(data) {}

    Result<bool> next(std::int32_t& value) {
        if (pos_ == data_.size()) return false;
        std::uint32_t v = 0;
        for (int k = 0;; ++k) {
            auto b = static_cast<std::uint8_t>(data_[pos_++]);
            // The fifth byte gives bits 28-31 only.
            v |= static_cast<std::uint32_t>(b & (k < 4 ? 0x7F : 0x0F)) << (7 * k);
            if ((b & 0x80) == 0) break;
            if (k == 4) return fail("Sponge: VarInt is too big");
            if (pos_ == data_.size()) return fail("Sponge: VarInt array ended unexpectedly");
        }
        value = static_cast<std::int32_t>(v);
        return true;
    }

    // Skips the bytes equal to `b` from here on (each a one-byte var-int);
    // returns their count.
    std::size_t skip_repeats(std::uint8_t b) {
        const std::size_t start = pos_;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data_.data());
        const std::uint64_t pattern = 0x0101010101010101ULL * b;
        while (pos_ + 8 <= data_.size()) {
            std::uint64_t w;
            std::memcpy(&w, bytes + pos_, 8);
            if (w != pattern) break;
            pos_ += 8;
        }
        while (pos_ < data_.size() && bytes[pos_] == b) ++pos_;
        return pos_ - start;
    }

private:
    const std::vector<std::int8_t>& data_;
    std::size_t pos_ = 0;
};

// The errors that VarIntReader would meet walking the whole array, found
// without decoding: runs of bytes that end no var-int are counted, and eight
// bytes that all end one are passed at once.
Status check_varints(const std::vector<std::int8_t>& data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::size_t size = data.size();
    int continued = 0;  // bytes of the current var-int so far that continue it
    for (std::size_t i = 0; i < size;) {
        if (continued == 0 && i + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, bytes + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if ((bytes[i++] & 0x80) == 0) {
            continued = 0;
        } else if (++continued == 5) {
            return fail("Sponge: VarInt is too big");
        }
    }
    if (continued != 0) return fail("Sponge: VarInt array ended unexpectedly");
    return success();
}

}  // namespace

SpongeSchematicInputStream::SpongeSchematicInputStream(std::unique_ptr<ByteSource> reader)
    : reader_(std::move(reader)) {}

Status SpongeSchematicInputStream::read_header() {
    // Read to the end, so that a damaged or cut gzip trailer is reported.
    auto tree = nbt::read_nbt(*reader_, {MAX_LIST_LENGTH, std::numeric_limits<std::size_t>::max(), &used_members(),
                                         true});
    if (!tree) return fail("Sponge: Failed to read NBT data: " + tree.error());
    const nbt::Compound& root = tree->root;

    const nbt::Compound* schematic = &root;
    if (const nbt::Tag* wrapped = root.find("Schematic")) {
        schematic = wrapped->get<nbt::Compound>();
        if (!schematic) return fail("Sponge: Missing or invalid 'Schematic' tag");
    }

    auto height = size_tag(*schematic, "Height");
    if (!height) return fail("Sponge: Missing or invalid 'Height' tag");
    auto length = size_tag(*schematic, "Length");
    if (!length) return fail("Sponge: Missing or invalid 'Length' tag");
    auto width = size_tag(*schematic, "Width");
    if (!width) return fail("Sponge: Missing or invalid 'Width' tag");

    boundary_ = Boundary(0, 0, 0, *width, *height, *length);
    store_.reset();
    store_.emplace(LazyPaletteBlockStoreWrapper::empty_fixed_from_size(*width, *height, *length));

    if (auto s = process_palette(*schematic); !s)
        return fail("Sponge: Failed to process palette: " + s.error());
    if (auto s = process_blocks(*schematic); !s)
        return fail("Sponge: Failed to process blocks: " + s.error());

    header_read_ = true;
    return success();
}

Status SpongeSchematicInputStream::process_palette(const nbt::Compound& schematic) {
    auto container = blocks_container(schematic);
    if (!container) return container.failure();
    const nbt::Compound& holder = *container ? **container : schematic;
    const nbt::Tag* tag = holder.find("Palette");
    if (!tag) return fail("Sponge: Missing 'Palette' tag");
    const auto* palette = tag->get<nbt::Compound>();
    if (!palette) return fail("Sponge: 'Palette' tag is not a Compound");

    std::unordered_map<std::int64_t, StateRef> map;
    map.reserve(palette->size());
    for (const auto& [key, value] : *palette) {
        const auto* number = value.get<std::int32_t>();
        if (!number) return fail("Sponge: Palette entry value is not an Int");
        auto state = BlockState::from_string(key);
        if (!state) return state.failure();
        map[*number] = make_state(std::move(*state));
    }
    store_->set_actual_palette(std::move(map));
    return success();
}

Status SpongeSchematicInputStream::process_blocks(const nbt::Compound& schematic) {
    auto container = blocks_container(schematic);
    if (!container) return container.failure();
    const char* key = *container ? "Data" : "BlockData";
    const nbt::Tag* tag = (*container ? **container : schematic).find(key);
    if (!tag) return fail(std::string("Sponge: Missing '") + key + "' tag");
    const auto* data = tag->get<std::vector<std::int8_t>>();
    if (!data) return fail("Sponge: 'BlockData' tag is not a ByteArray");

    // A first pass checks every var-int, so a damaged one anywhere is reported
    // before any position error, without holding a decoded copy of the data.
    if (auto s = check_varints(*data); !s) return s;

    const Boundary& box = *boundary_;
    const auto air = store_->state_to_temp_id(common::AIR());
    // Air of a one-byte number is skipped by whole runs of that byte.
    const int air_byte = air && *air >= 0 && *air < 0x80 ? static_cast<int>(*air) : -1;
    // YZX: x fastest, then z, then y.
    const auto dx = static_cast<std::uint64_t>(box.d_x);
    const auto dz = static_cast<std::uint64_t>(box.d_z);
    const std::uint64_t volume = box.has_positions() ? static_cast<std::uint64_t>(box.volume()) : 0;
    std::uint64_t x = 0, y = 0, z = 0, index = 0;
    const auto step = [&](std::uint64_t k) {
        index += k;
        x += k;
        if (x < dx) return;
        z += x / dx;
        x %= dx;
        if (z < dz) return;
        y += z / dz;
        z %= dz;
    };
    std::int32_t n = 0;
    InterruptCheck interrupt;
    for (VarIntReader entries(*data);;) {
        if (interrupt()) return interruption();
        auto more = entries.next(n);
        if (!more || !*more) break;  // checked above
        if (n < 0) return fail("Sponge: Invalid block state index " + std::to_string(n) + " in block data");
        if (index == volume) return fail("Sponge: Block data has more entries than expected from boundary");
        if (n == air_byte) {
            const std::uint64_t run = 1 + entries.skip_repeats(static_cast<std::uint8_t>(air_byte));
            if (run > volume - index)
                return fail("Sponge: Block data has more entries than expected from boundary");
            step(run);
            continue;
        }
        const BlockPosition p{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)};
        if (!air || *air != n) {
            if (auto s = store_->set_unknown_block(p, n); !s)
                return fail("Sponge: Failed to copy block at pos " + p.debug_string() + ": " + s.error());
        }
        step(1);
    }
    // Other editors read short data the same way, and real files have it; the
    // reader still says so, since the missing positions may be a cut file.
    // A number missing from the palette refuses the file when the read
    // reaches it, so such a file is not said to read with empty positions.
    if (index < volume && log_enabled(LogLevel::Warning) && store_->resolves_every_number()) {
        log_line(LogLevel::Warning, "Sponge: Block data has " + std::to_string(index) + " entries for " +
                                        std::to_string(volume) + " positions; the rest are empty");
        // The host's log handler may have asked to stop.
        if (poll_interrupt()) return interruption();
    }
    return success();
}

Result<ReadCount> SpongeSchematicInputStream::read(std::vector<Block>& out, std::size_t max) {
    if (!header_read_) {
        if (auto s = read_header(); !s) return s.failure();
    }
    if (max == 0) return ReadCount{0};
    const Boundary& box = *boundary_;
    if (!walk_ && !walk_done_) walk_ = store_->iter_occupied(AxisOrder::XYZ);

    std::size_t appended = 0;
    while (!walk_done_) {
        // The walk stays on a position whose lookup failed, so its cell is
        // still the walk's last one when the next call retries it.
        std::optional<BlockPosition> p = pending_ ? pending_ : walk_->next();
        pending_.reset();
        if (!p) {
            walk_done_ = true;
            walk_.reset();
            consumed_ = static_cast<std::uint64_t>(box.volume());
            break;
        }
        auto state = store_->non_air_of_cell(walk_->last_cell());
        if (!state) {
            pending_ = p;
            return state.failure();
        }
        if (*state != nullptr) {
            out.push_back(Block{**state, *p});
            ++appended;
        }
        // Index in the full XYZ walk (z fastest), plus one.
        consumed_ = (static_cast<std::uint64_t>(p->x) * static_cast<std::uint64_t>(box.d_y) +
                     static_cast<std::uint64_t>(p->y)) *
                        static_cast<std::uint64_t>(box.d_z) +
                    static_cast<std::uint64_t>(p->z) + 1;
        if (appended == max) return ReadCount{appended};
    }
    if (appended > 0) return ReadCount{appended};
    return END_OF_STREAM;
}

Result<std::optional<Boundary>> SpongeSchematicInputStream::boundary() {
    if (!header_read_) {
        if (auto s = read_header(); !s) return s.failure();
    }
    return boundary_;
}

}  // namespace quarrix
