#include "stream/mojang_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "common/interrupt.h"
#include "nbt/nbt_tree.h"
#include "nbt/nbt_writer.h"

namespace quarrix {

namespace {

constexpr std::int32_t MAX_LIST = std::numeric_limits<std::int32_t>::max();

void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    store_be32(b, v);
    out.insert(out.end(), b, b + 4);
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

// One element of the "blocks" list: List of Int "pos" with 3 elements, Int
// "state", End. Only the four numbers differ from entry to entry.
constexpr std::uint8_t ENTRY[] = {
    9, 0, 3, 'p', 'o', 's', 3, 0, 0, 0, 3,  // "pos": List of 3 Int
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,     // x, y, z
    3, 0, 5, 's', 't', 'a', 't', 'e',       // "state": Int
    0, 0, 0, 0,                             // palette index
    0,                                      // End
};
constexpr std::size_t ENTRY_SIZE = sizeof ENTRY;
constexpr std::size_t ENTRY_X = 11, ENTRY_Y = 15, ENTRY_Z = 19, ENTRY_STATE = 31;
// Entries per write to the sink: about 64 KiB.
constexpr std::size_t CHUNK_ENTRIES = 64 * 1024 / ENTRY_SIZE;

std::string decimal(unsigned __int128 v) {
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return out;
}

std::uint32_t offset(std::int32_t v, std::int32_t min) {
    return static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(min);
}

}  // namespace

Status MojangSchematicOutputStream::check_box(const Boundary& box) {
    // The sizes are three 32-bit numbers, so the count is their product,
    // which can pass the list's limit while each side stays small.
    // One list counts up to 2^31 - 1 entries, but a box of that size is
    // some 77 GB of NBT that no game loads: a tiny file declaring it would
    // hold the save for many minutes. One position less is the limit.
    if (box.has_positions() && box.volume() > static_cast<unsigned>(MAX_LIST) - 1)
        return fail("Mojang: Cannot write " + box.debug_string() + ": its " + decimal(box.volume()) +
                    " positions are more than one structure holds (at most 2147483646)");
    return success();
}

MojangSchematicOutputStream::MojangSchematicOutputStream(std::unique_ptr<ByteSink> writer,
                                                         std::optional<Boundary> boundary)
    : writer_(std::move(writer)), boundary_(boundary.value_or(Boundary{})), has_box_(boundary.has_value()) {}

std::uint32_t MojangSchematicOutputStream::palette_idx_from_state(const StateRef& state) {
    StateSlot& slot = state_cache_[(reinterpret_cast<std::uintptr_t>(state.get()) >> 4) % kStateSlots];
    if (slot.state && slot.state == state) return slot.index;
    std::uint32_t index;
    if (auto it = palette_indices_.find(state); it != palette_indices_.end()) {
        index = it->second;
    } else {
        index = static_cast<std::uint32_t>(palette_.size());
        palette_.push_back(PaletteEntry{state->name(), state->properties()});
        palette_indices_.emplace(state, index);
    }
    slot.state = state;
    slot.index = index;
    return index;
}

Result<std::size_t> MojangSchematicOutputStream::write(std::span<const Block> blocks) {
    for (const Block& b : blocks) {
        const std::uint32_t index = palette_idx_from_state(b.state);
        if (has_box_) {
            boundary_ = boundary_.expand_to_include(b.position);
        } else {
            boundary_ = Boundary(b.position.x, b.position.y, b.position.z, 1, 1, 1);
            has_box_ = true;
        }
        blocks_.push_back(Record{b.position.x, b.position.y, b.position.z, index});
    }
    // More records than positions means repeats: fold them so memory follows
    // the box, not the number of writes.
    if (boundary_.has_positions() && blocks_.size() / 2 > boundary_.volume()) sort_and_dedupe(boundary_);
    return blocks.size();
}

void MojangSchematicOutputStream::sort_and_dedupe(const Boundary& box) {
    // The rank of a record in the box's XYZ walk; the box's volume is below
    // 2^63 here (at most the log's length or the NBT list limit).
    const std::uint64_t dy = static_cast<std::uint32_t>(box.d_y), dz = static_cast<std::uint32_t>(box.d_z);
    auto rank = [&](const Record& r) {
        return (std::uint64_t{offset(r.x, box.min_x)} * dy + offset(r.y, box.min_y)) * dz + offset(r.z, box.min_z);
    };
    auto inside = [&](const Record& r) {
        return offset(r.x, box.min_x) < static_cast<std::uint32_t>(box.d_x) &&
               offset(r.y, box.min_y) < dy && offset(r.z, box.min_z) < dz;
    };
    // Records outside the box can only come from a box that wrapped past 32
    // bits and came back; a walk of the box never meets them.
    if (!std::all_of(blocks_.begin(), blocks_.end(), inside))
        blocks_.erase(std::remove_if(blocks_.begin(), blocks_.end(), [&](const Record& r) { return !inside(r); }),
                      blocks_.end());

    bool sorted = true;
    for (std::size_t i = 1; i < blocks_.size() && sorted; ++i) sorted = rank(blocks_[i - 1]) <= rank(blocks_[i]);
    if (!sorted) {
        // Least significant digit first; each pass is stable, so the records
        // of one position stay in the order they were written.
        const auto volume = static_cast<std::uint64_t>(box.volume());
        const int bits = std::bit_width(volume - 1);
        const int passes = (bits + 10) / 11;
        const int width = (bits + passes - 1) / passes;
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        std::vector<Record> scratch(blocks_.size());
        std::vector<std::size_t> start(std::size_t{1} << width);
        for (int pass = 0; pass < passes; ++pass) {
            const int shift = pass * width;
            std::fill(start.begin(), start.end(), 0);
            for (const Record& r : blocks_) ++start[(rank(r) >> shift) & mask];
            std::size_t sum = 0;
            for (auto& c : start) sum += std::exchange(c, sum);
            for (const Record& r : blocks_) scratch[start[(rank(r) >> shift) & mask]++] = r;
            blocks_.swap(scratch);
        }
    }
    // The last of each run of one position wins.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const Record& r = blocks_[i];
        if (i + 1 < blocks_.size()) {
            const Record& n = blocks_[i + 1];
            if (n.x == r.x && n.y == r.y && n.z == r.z) continue;
        }
        blocks_[kept++] = r;
    }
    blocks_.resize(kept);
}

Status MojangSchematicOutputStream::write_structure() {
    // Every "pos" is written relative to the box's minimum corner, so that
    // it lies in 0 .. size - 1 wherever the box is.
    const Boundary box = boundary_;
    // A box without positions around written blocks has wrapped past 32 bits.
    if (!blocks_.empty() && !box.has_positions())
        return fail("Failed to serialize NBT: a dense block list of more than " + std::to_string(MAX_LIST) +
                    " entries is too long for NBT");
    if (auto s = check_box(box); !s) return s;
    const auto count = box.has_positions() ? static_cast<std::int32_t>(box.volume()) : 0;
    const auto air_index = static_cast<std::uint32_t>(palette_idx_from_state(BlockState::air_arc()));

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
    auto send = [&](const std::uint8_t* data, std::size_t n) -> Status {
        if (n == 0) return success();
        auto w = writer_->write(data, n);
        if (!w) return fail("Failed to serialize NBT: io error: " + w.error().message);
        return success();
    };
    if (auto s = send(out.data(), out.size()); !s) return s;

    if (count > 0) {
        sort_and_dedupe(box);
        // The walk meets the sorted records in their order.
        const Record* next = blocks_.data();
        const Record* const last = next + blocks_.size();
        std::vector<std::uint8_t> chunk(CHUNK_ENTRIES * ENTRY_SIZE);
        for (std::size_t i = 0; i < CHUNK_ENTRIES; ++i) std::memcpy(&chunk[i * ENTRY_SIZE], ENTRY, ENTRY_SIZE);
        std::uint8_t* entry = chunk.data();
        std::uint8_t* const chunk_end = chunk.data() + chunk.size();
        InterruptCheck interrupt;
        for (std::uint32_t ox = 0; ox < static_cast<std::uint32_t>(box.d_x); ++ox) {
            const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(box.min_x) + ox);
            for (std::uint32_t oy = 0; oy < static_cast<std::uint32_t>(box.d_y); ++oy) {
                const auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(box.min_y) + oy);
                for (std::uint32_t oz = 0; oz < static_cast<std::uint32_t>(box.d_z); ++oz) {
                    const auto z = static_cast<std::int32_t>(static_cast<std::uint32_t>(box.min_z) + oz);
                    std::uint32_t state = air_index;
                    if (next != last && next->z == z && next->y == y && next->x == x) state = (next++)->index;
                    store_be32(entry + ENTRY_X, ox);
                    store_be32(entry + ENTRY_Y, oy);
                    store_be32(entry + ENTRY_Z, oz);
                    store_be32(entry + ENTRY_STATE, state);
                    entry += ENTRY_SIZE;
                    if (entry == chunk_end) {
                        if (interrupt(CHUNK_ENTRIES)) return interruption();
                        if (auto s = send(chunk.data(), chunk.size()); !s) return s;
                        entry = chunk.data();
                    }
                }
            }
        }
        if (auto s = send(chunk.data(), static_cast<std::size_t>(entry - chunk.data())); !s) return s;
    }
    const std::uint8_t end = static_cast<std::uint8_t>(nbt::TagType::End);
    return send(&end, 1);
}

Status MojangSchematicOutputStream::complete() {
    Status written = write_structure();
    // The sink is flushed whatever happened above; a flush failure wins.
    auto flushed = writer_->flush();
    if (!flushed) return fail("Failed to flush NBT: " + flushed.error().message);
    return written;
}

}  // namespace quarrix
