#include "stream/mojang_reader.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quarrix {

namespace {

using nbt::EventKind;
using nbt::TagType;

// The list names are matched after lower-casing. Of all Unicode lower-case
// mappings only the ASCII letters and KELVIN SIGN (U+212A -> "k") end in
// ASCII, so folding just those compares exactly like full lower-casing would
// against the ASCII keys. Compares as it folds, without a copy.
bool folds_to(std::string_view name, std::string_view key) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < name.size(); ++i, ++k) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
            c = 'k';
            i += 2;
        }
        if (k >= key.size() || key[k] != c) return false;
    }
    return k == key.size();
}

// A list of compounds, or the empty list as NBT writes it (element type End).
bool compounds_or_empty(TagType type, std::int32_t count) {
    return type == TagType::Compound || (type == TagType::End && count == 0);
}

// Index of `p` in the walk of `box` in XYZ order (z fastest).
unsigned __int128 xyz_index(const BlockPosition& p, const Boundary& box) {
    auto off = [](std::int32_t v, std::int32_t min) {
        return static_cast<std::uint32_t>(static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(min));
    };
    unsigned __int128 i = off(p.x, box.min_x);
    i = i * static_cast<std::uint32_t>(box.d_y) + off(p.y, box.min_y);
    i = i * static_cast<std::uint32_t>(box.d_z) + off(p.z, box.min_z);
    return i;
}

}  // namespace

MojangSchematicInputStream::MojangSchematicInputStream(std::unique_ptr<ByteSource> source)
    : parser_(std::move(source)) {}

void MojangSchematicInputStream::ensure_store() {
    if (!store_) store_.emplace(LazyPaletteBlockStoreWrapper::empty_fixed_from_size(size_x_, size_y_, size_z_));
}

Status MojangSchematicInputStream::ensure_header_read() {
    // A failed parse is reported by every later call too: walking what it
    // left behind would hand out part of the blocks as if they were all.
    if (header_failure_) return fail(*header_failure_);
    if (header_read_) return success();
    header_read_ = true;
    Status s = parse_header();
    if (!s) header_failure_ = s.error();
    return s;
}

Status MojangSchematicInputStream::parse_header() {
    bool size_found = false, palette_found = false, blocks_found = false;
    for (;;) {
        const EventKind kind = parser_.advance();
        if (kind == EventKind::EndOfInput) break;
        if (kind == EventKind::Error) return fail("NBT Stream Error: " + parser_.message());
        // Everything else passes through, the elements of lists that are not
        // entered included, so the three lists are found at any depth.
        if (kind != EventKind::ListStart || !parser_.has_name()) continue;
        const std::string_view name = parser_.name();
        const TagType type = parser_.type();
        if (type == TagType::Int && parser_.count() == 3 && folds_to(name, "size")) {
            if (auto s = read_size_list(); !s) return s;
            size_found = true;
        } else if (compounds_or_empty(type, parser_.count()) && folds_to(name, "palette")) {
            if (auto s = read_palette_list(); !s) return s;
            palette_found = true;
        } else if (compounds_or_empty(type, parser_.count()) && folds_to(name, "blocks")) {
            if (auto s = read_blocks_list(); !s) return s;
            blocks_found = true;
        }
    }
    if (!size_found) return fail("Mojang: Size not found in header");
    if (!palette_found) return fail("Mojang: Palette not found in header");
    if (!blocks_found) return fail("Mojang: Blocks not found in header");
    return success();
}

// Inside the three lists the parser's text is handed on bare.
Status MojangSchematicInputStream::read_size_list() {
    std::int32_t* sizes[3] = {&size_x_, &size_y_, &size_z_};
    for (auto* size : sizes) {
        // The list's element type is Int, so each event is an Int or an error.
        const EventKind kind = parser_.advance();
        if (kind == EventKind::EndOfInput || kind == EventKind::Error) return fail(parser_.message());
        *size = static_cast<std::int32_t>(parser_.integer());
    }
    return success();
}

Status MojangSchematicInputStream::read_palette_list() {
    ensure_store();
    std::string name;  // carried over to an entry without "Name"
    std::unordered_map<std::string, std::string> properties;
    std::unordered_map<std::int64_t, StateRef> palette;
    int depth = 1;
    std::int64_t entries = 0;
    for (bool scanning = true; scanning;) {
        switch (parser_.advance()) {
            case EventKind::EndOfInput:
            case EventKind::Error:
                return fail(parser_.message());
            case EventKind::CompoundStart:
                ++depth;
                break;
            case EventKind::CompoundEnd:
                if (--depth == 1) {
                    palette[entries++] = make_state(BlockState::from_name_and_properties(name, properties));
                    properties.clear();
                }
                break;
            case EventKind::ListEnd:
                // Any list end, also of a list nested in an entry.
                scanning = false;
                break;
            case EventKind::Value:
                if (parser_.type() == TagType::String && parser_.has_name()) {
                    if (parser_.name() == "Name")
                        name = std::move(parser_.text());
                    else
                        properties[std::string(parser_.name())] = std::move(parser_.text());
                }
                break;
            case EventKind::ListStart:
                break;
        }
    }
    store_->set_actual_palette(std::move(palette));
    palette_given_ = true;
    return success();
}

Status MojangSchematicInputStream::read_blocks_list() {
    ensure_store();
    // A block is its own compound's direct "pos" and "state", in either
    // order, placed when the compound ends; nothing nested deeper counts.
    constexpr int BLOCK = 2;  // depth of a block compound's members
    std::int32_t pos[3] = {0, 0, 0};
    std::int64_t state = 0;
    bool has_state = false;
    int slot = 3;  // < 3 only inside the block's own "pos" list
    int depth = 1;
    for (;;) {
        switch (parser_.advance()) {
            case EventKind::EndOfInput:
            case EventKind::Error:
                return fail(parser_.message());
            case EventKind::CompoundStart:
                if (++depth == BLOCK) {
                    pos[0] = pos[1] = pos[2] = 0;  // what the game reads without "pos"
                    has_state = false;
                }
                break;
            case EventKind::CompoundEnd:
                if (depth-- == BLOCK && has_state) {
                    if (auto s = store_->set_unknown_block_at(pos[0], pos[1], pos[2], state); !s) return s;
                }
                break;
            case EventKind::ListStart:
                if (depth++ == BLOCK && parser_.type() == TagType::Int && parser_.count() == 3 &&
                    parser_.name() == "pos")
                    slot = 0;
                break;
            case EventKind::ListEnd:
                slot = 3;
                if (--depth == 0) return success();
                break;
            case EventKind::Value:
                if (parser_.type() != TagType::Int) break;
                if (slot < 3 && depth == BLOCK + 1) {
                    pos[slot++] = static_cast<std::int32_t>(parser_.integer());
                } else if (depth == BLOCK && parser_.name() == "state") {
                    state = parser_.integer();
                    has_state = true;
                }
                break;
        }
    }
}

Result<ReadCount> MojangSchematicInputStream::read(std::vector<Block>& out, std::size_t max) {
    if (auto s = ensure_header_read(); !s) return s.failure();
    if (!store_) return fail("Blocks not initialized");

    // The result is that of a walk over the store's whole box, but only the
    // filled cells of stored pages are visited: the others hold nothing. So a
    // huge declared box with few blocks costs what its blocks cost. `walked_`
    // tracks where the whole-box walk stands, which decides between 0 (a call
    // that walked only empty or air positions) and the end.
    const Boundary box = store_->inner().boundary();
    const unsigned __int128 volume = box.volume();
    if (walked_ >= volume) return ReadCount{END_OF_STREAM};
    if (max == 0) return ReadCount{0};
    if (!palette_given_) {
        // Every lookup fails then, the first position's included.
        auto r = store_->block_at(BlockPosition{box.min_x, box.min_y, box.min_z});
        if (!r) return r.failure();
    }

    // Empty cells are skipped unvisited: they hand out nothing and cannot
    // fail, and `walked_` only matters at a full batch's last block or at
    // the end of the walk, neither of which they change.
    auto walk = store_->iter_occupied(AxisOrder::XYZ, consumed_);
    auto pos = walk->next();
    std::uint64_t resume = consumed_;
    std::size_t appended = 0;
    unsigned __int128 walked = walked_;
    for (;; pos = walk->next()) {
        if (!pos) {
            // What is left of the box holds nothing. A full batch still stops
            // at the next position, when there is one, like a walk over the
            // whole box would.
            if (appended < max) walked = volume;
            break;
        }
        if (appended >= max) break;  // this position starts the next call
        auto state = store_->non_air_of_cell(walk->last_cell());
        if (!state) return state.failure();
        resume = walk->stored_rank();
        walked = xyz_index(*pos, box) + 1;
        if (const StateRef* found = *state) {
            out.push_back(Block{*found, *pos});
            ++appended;
        }
    }
    consumed_ = resume;
    walked_ = walked;
    return ReadCount{appended};
}

Result<std::optional<Boundary>> MojangSchematicInputStream::boundary() {
    if (auto s = ensure_header_read(); !s) return s.failure();
    // A side of 0 is an empty box, as the writers write one. It lists no
    // blocks: a block of such a box lies outside it and fails the header.
    return std::optional<Boundary>(Boundary(0, 0, 0, size_x_, size_y_, size_z_));
}

}  // namespace quarrix
