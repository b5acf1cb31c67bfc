#include "stream/legacy_ids.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace quarrix::legacy_ids {

namespace {

constexpr std::string_view TEXT =
#include "stream/legacy_table.inc"
    ;

// The built table, or an empty one and the reason it could not be built.
struct BuiltTable {
    std::shared_ptr<const LegacyTable> table;
    Status status;
};

const BuiltTable& built_table() {
    // Function-local static: built once, thread-safe.
    static const BuiltTable built = [] {
        auto parsed = parse_legacy_table(TEXT);
        if (!parsed) return BuiltTable{std::make_shared<const LegacyTable>(), parsed.failure()};
        return BuiltTable{std::move(parsed).value(), success()};
    }();
    return built;
}

std::string key_of(std::int32_t id, std::uint8_t data) {
    std::string key = std::to_string(id);
    if (data != 0) {
        key += ':';
        key += std::to_string(data);
    }
    return key;
}

const char* bit(std::uint8_t d, int k) { return ((d >> k) & 1) ? "true" : "false"; }

const char* const SLAB_WORDS[8] = {"stone", "sandstone",    "wooden",       "cobblestone",
                                   "brick", "smooth_stone", "nether_brick", "quartz"};

const char* const FACING_6[6] = {"down", "up", "north", "south", "west", "east"};

// Torches on a wall (1..4) or standing (anything else).
const char* torch_facing(std::uint8_t d) {
    static const char* const walls[4] = {"east", "west", "south", "north"};
    return (d >= 1 && d <= 4) ? walls[d - 1] : "up";
}

// Doors' and pumpkins' facing by the low three bits.
const char* facing_by_low3(std::uint8_t d) {
    switch (d & 7) {
        case 1: return "south";
        case 2: return "west";
        case 3: return "east";
        default: return "north";
    }
}

const char* const FACING_NSWE[4] = {"north", "south", "west", "east"};

std::optional<BlockState> with_base(std::int32_t id, Properties props) {
    auto name = get_legacy_type(id, 0);
    if (!name) return std::nullopt;
    return BlockState(std::move(*name), std::move(props));
}

}  // namespace

std::string_view built_in_text() { return TEXT; }

Result<std::shared_ptr<const LegacyTable>> parse_legacy_table(std::string_view text) {
    const std::string prefix = "Failed to parse legacy IDs JSON: ";
    // The JSON reader reports through exceptions; they stop here.
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(prefix + e.what());
    }
    if (!doc.is_object()) return fail(prefix + "the root is not an object");
    auto table = std::make_shared<LegacyTable>();
    table->reserve(doc.size());
    for (const auto& [key, value] : doc.items()) {
        const auto* name = value.get_ptr<const nlohmann::json::string_t*>();
        if (name == nullptr) return fail(prefix + "the value of \"" + key + "\" is not a string");
        table->emplace(key, *name);
    }
    return std::shared_ptr<const LegacyTable>(std::move(table));
}

std::shared_ptr<const LegacyTable> BLOCKS() { return built_table().table; }

Status table_status() { return built_table().status; }

std::optional<std::string> get_legacy_type(std::int32_t id, std::uint8_t data) {
    const std::string key = key_of(id, data);
    const auto table = BLOCKS();
    auto it = table->find(key);
    if (it == table->end()) return std::nullopt;
    return it->second;
}

std::optional<BlockState> convert_legacy_data_to_modern_properties(std::int32_t id,
                                                                   std::uint8_t d) {
    switch (id) {
        case 8: case 9: case 10: case 11:
            return with_base(id, {{"level", std::to_string(d & 15)}});

        case 17: case 162: {
            static const char* const axes[4] = {"y", "x", "z", "none"};
            auto name = get_legacy_type(id, static_cast<std::uint8_t>(d & 3));
            if (!name) return std::nullopt;
            return BlockState(std::move(*name), {{"axis", axes[(d >> 2) & 3]}});
        }

        case 23: case 158:
            if ((d & 7) >= 6) return std::nullopt;
            return with_base(id, {{"facing", FACING_6[d & 7]}, {"triggered", bit(d, 3)}});

        case 29: case 33:
            if ((d & 7) >= 6) return std::nullopt;
            return with_base(id, {{"facing", FACING_6[d & 7]}, {"extended", bit(d, 3)}});

        case 26: {
            static const char* const facing[4] = {"south", "west", "north", "east"};
            return with_base(id, {{"facing", facing[d & 3]},
                                  {"part", ((d >> 3) & 1) ? "head" : "foot"}});
        }

        case 43:
            return BlockState(std::string("minecraft:double_") + SLAB_WORDS[d & 7] + "_slab", {});

        case 44:
            return BlockState(std::string("minecraft:") + SLAB_WORDS[d & 7] + "_slab",
                              {{"half", ((d >> 3) & 1) ? "top" : "bottom"}});

        case 50: case 75: case 76: {
            const bool wall = d >= 1 && d <= 4;
            std::string name = id == 50 ? (wall ? "minecraft:wall_torch" : "minecraft:torch")
                                        : (wall ? "minecraft:redstone_wall_torch"
                                                : "minecraft:redstone_torch");
            return BlockState(std::move(name),
                              {{"facing", torch_facing(d)}, {"lit", id == 75 ? "false" : "true"}});
        }

        case 53: case 67: case 108: case 109: case 114: case 128: case 134: case 135: case 136:
        case 156: case 163: case 164: case 180: {
            static const char* const facing[4] = {"east", "west", "south", "north"};
            return with_base(id, {{"facing", facing[d & 3]},
                                  {"half", ((d >> 2) & 1) ? "top" : "bottom"},
                                  {"shape", "straight"}});
        }

        case 54: case 61: case 62: case 65: case 68: case 130: {
            const char* facing = d == 3 ? "south" : d == 4 ? "west" : d == 5 ? "east" : "north";
            return with_base(id, {{"facing", facing}});
        }

        case 55:
            return with_base(id, {{"power", std::to_string(d & 15)}});

        case 63: {
            const char* facing = d == 1 ? "west" : d == 2 ? "north" : d == 3 ? "east" : "south";
            return with_base(id, {{"facing", facing}});
        }

        case 64: case 71: case 193: case 194: case 195: case 196: case 197: {
            const bool upper = (d >> 3) & 1;
            const char* hinge = !upper ? "none" : (d & 1) ? "right" : "left";
            const bool powered = upper && ((d >> 1) & 1);
            return with_base(id, {{"half", upper ? "top" : "bottom"},
                                  {"facing", facing_by_low3(d)},
                                  {"open", bit(d, 2)},
                                  {"hinge", hinge},
                                  {"powered", powered ? "true" : "false"}});
        }

        case 66: {
            static const char* const shapes[8] = {
                "north_south",     "east_west",       "ascending_east", "ascending_west",
                "ascending_north", "ascending_south", "south_east",     "south_west"};
            return with_base(id, {{"shape", shapes[d & 7]}});
        }

        case 69: {
            static const char* const facing[8] = {"down",  "east", "west", "south",
                                                  "north", "up",   "up",   "up"};
            static const char* const face[8] = {"floor", "wall",    "wall", "wall",
                                                "wall",  "ceiling", "wall", "wall"};
            return with_base(id, {{"facing", facing[d & 7]},
                                  {"powered", bit(d, 3)},
                                  {"face", face[d & 7]}});
        }

        case 77: case 143: {
            static const char* const facing[8] = {"north", "east",  "west",  "south",
                                                  "north", "north", "north", "north"};
            static const char* const face[8] = {"ceiling", "wall",  "wall", "wall",
                                                "wall",    "floor", "wall", "wall"};
            return with_base(id, {{"facing", facing[d & 7]},
                                  {"powered", bit(d, 3)},
                                  {"face", face[d & 7]}});
        }

        case 85: case 101: case 102: case 106: case 139: case 140: case 141: case 142: case 155:
        case 160: case 188: case 189: case 190: case 191: case 192:
            return with_base(id, {{"north", bit(d, 0)},
                                  {"east", bit(d, 1)},
                                  {"south", bit(d, 2)},
                                  {"west", bit(d, 3)}});

        case 86: case 103: case 176: case 177:
            return with_base(id, {{"facing", facing_by_low3(d)}});

        case 120:
            return with_base(id, {{"facing", facing_by_low3(d)}, {"eye", bit(d, 3)}});

        case 92:
            return with_base(id, {{"bites", std::to_string(d & 7)}});

        case 96: case 107:
            return with_base(id, {{"facing", FACING_NSWE[d & 3]},
                                  {"half", ((d >> 2) & 1) ? "top" : "bottom"},
                                  {"open", bit(d, 3)}});

        case 149: case 150:
            return with_base(id, {{"facing", FACING_NSWE[d & 3]},
                                  {"mode", ((d >> 3) & 1) ? "subtract" : "compare"},
                                  {"powered", id == 150 ? "true" : "false"}});

        case 154: {
            const unsigned low = d & 7;
            const char* facing = (low >= 2 && low <= 5) ? FACING_NSWE[low - 2] : "down";
            return with_base(id, {{"facing", facing},
                                  {"enabled", ((d >> 3) & 1) ? "false" : "true"}});
        }

        case 183: case 184: case 185: case 186: case 187:
            return with_base(id, {{"facing", FACING_NSWE[d & 3]},
                                  {"open", bit(d, 2)},
                                  {"powered", bit(d, 3)}});

        default: {
            auto name = get_legacy_type(id, 0);
            if (!name) name = get_legacy_type(id, d);
            if (!name) return std::nullopt;
            return BlockState(std::move(*name), {});
        }
    }
}

}  // namespace quarrix::legacy_ids
