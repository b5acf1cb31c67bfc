// The data-value rules: one row per group of legacy identifiers, giving the
// block's name and each property as a function of the 4-bit data value d, as
// the game itself read that value before block states replaced it.
#include <span>
#include <utility>
#include <vector>

#include "stream/legacy_ids.h"

namespace quarrix::legacy_ids {

namespace {

using Name = std::optional<std::string>;
using Value = std::optional<std::string>;  // nothing: the state leaves the key out

struct PropertyRule {
    const char* key;
    Value (*value)(std::uint8_t d);
};

struct Row {
    std::vector<std::int32_t> ids;
    Name (*name)(std::int32_t id, std::uint8_t d);
    std::vector<PropertyRule> properties;
};

Value pick(std::span<const char* const> values, unsigned i) {
    if (i >= values.size()) return std::nullopt;
    return values[i];
}

// --- Names ------------------------------------------------------------------

Name base_name(std::int32_t id, std::uint8_t) { return get_legacy_type(id, 0); }

// Identifiers without a row: the plain name, else the name of the exact pair.
Name plain_or_exact_name(std::int32_t id, std::uint8_t d) {
    auto name = get_legacy_type(id, 0);
    return name ? name : get_legacy_type(id, d);
}

// The variant the low bits select, named by the table; the base name when the
// table has no such variant (the game reads an unknown variant as the first).
template <unsigned Mask>
Name variant_name(std::int32_t id, std::uint8_t d) {
    auto name = get_legacy_type(id, static_cast<std::uint8_t>(d & Mask));
    return name ? name : get_legacy_type(id, 0);
}

// Anvils keep their damage in the high bits: 1 chipped, 2 damaged.
Name anvil_name(std::int32_t id, std::uint8_t d) {
    auto name = get_legacy_type(id, static_cast<std::uint8_t>((d >> 2) & 3));
    return name ? name : get_legacy_type(id, 0);
}

// The wood from the low bits; both high bits set is bark on all six sides.
Name log_name(std::int32_t id, std::uint8_t d) {
    auto name = get_legacy_type(id, static_cast<std::uint8_t>(d & 3));
    if (!name || ((d >> 2) & 3) != 3) return name;
    const std::string_view log = "_log";
    if (name->ends_with(log)) name->replace(name->size() - log.size(), log.size(), "_wood");
    return name;
}

// Dispensers, droppers and pistons have six facings; 6 and 7 name none.
Name six_facing_name(std::int32_t id, std::uint8_t d) {
    if ((d & 7) >= 6) return std::nullopt;
    return get_legacy_type(id, 0);
}

// Bit 3 is the seamless form; only stone and sandstone look different then.
Name double_slab_name(std::int32_t id, std::uint8_t d) {
    if (d == 9) return "minecraft:smooth_sandstone";
    return variant_name<7>(id, d);
}

bool on_wall(std::uint8_t d) { return d >= 1 && d <= 4; }

Name torch_name(std::int32_t id, std::uint8_t d) {
    if (id == 50) return on_wall(d) ? "minecraft:wall_torch" : "minecraft:torch";
    return on_wall(d) ? "minecraft:redstone_wall_torch" : "minecraft:redstone_torch";
}

// Every pumpkin of the old game has a face.
Name carved_pumpkin_name(std::int32_t, std::uint8_t) { return "minecraft:carved_pumpkin"; }

// 3 and 4 are the pillar lying along x and z; the table names the upright one.
Name quartz_name(std::int32_t id, std::uint8_t d) {
    return variant_name<15>(id, static_cast<std::uint8_t>((d == 3 || d == 4) ? 2 : d));
}

// --- Values -----------------------------------------------------------------

template <int K>
Value bit(std::uint8_t d) {
    return ((d >> K) & 1) ? "true" : "false";
}

template <bool B>
Value always(std::uint8_t) {
    return B ? "true" : "false";
}

template <unsigned Mask>
Value number(std::uint8_t d) {
    return std::to_string(d & Mask);
}

Value straight(std::uint8_t) { return "straight"; }

// The game's order of the four horizontal directions.
Value horizontal(std::uint8_t d) {
    static const char* const v[] = {"south", "west", "north", "east"};
    return pick(v, d & 3);
}

Value six_facing(std::uint8_t d) {
    static const char* const v[] = {"down", "up", "north", "south", "west", "east"};
    return pick(v, d & 7);
}

// Chests, furnaces, ladders, wall signs and wall banners: 2 to 5 as for the six
// facings; the game turns the others north.
Value wall_facing(std::uint8_t d) {
    static const char* const v[] = {"north", "north", "north", "south", "west", "east"};
    auto f = pick(v, d);
    return f ? f : "north";
}

Value log_axis(std::uint8_t d) {
    static const char* const v[] = {"y", "x", "z", "y"};
    return pick(v, (d >> 2) & 3);
}

Value bed_part(std::uint8_t d) { return ((d >> 3) & 1) ? "head" : "foot"; }

Value slab_type(std::uint8_t d) { return ((d >> 3) & 1) ? "top" : "bottom"; }

// A standing torch has no facing.
Value torch_facing(std::uint8_t d) {
    static const char* const v[] = {"east", "west", "south", "north"};
    if (!on_wall(d)) return std::nullopt;
    return pick(v, d - 1);
}

Value stairs_facing(std::uint8_t d) {
    static const char* const v[] = {"east", "west", "south", "north"};
    return pick(v, d & 3);
}

Value stairs_half(std::uint8_t d) { return ((d >> 2) & 1) ? "top" : "bottom"; }

// A door's lower half holds its facing and whether it is open, the upper half
// its hinge and whether it is powered; each half leaves the other's at the
// game's default.
bool upper_door(std::uint8_t d) { return (d >> 3) & 1; }

Value door_half(std::uint8_t d) { return upper_door(d) ? "upper" : "lower"; }

Value door_facing(std::uint8_t d) {
    static const char* const v[] = {"east", "south", "west", "north"};
    return upper_door(d) ? "north" : pick(v, d & 3);
}

Value door_open(std::uint8_t d) { return upper_door(d) ? "false" : bit<2>(d); }

Value door_hinge(std::uint8_t d) { return (upper_door(d) && (d & 1)) ? "right" : "left"; }

Value door_powered(std::uint8_t d) { return upper_door(d) ? bit<1>(d) : "false"; }

// 10 to 15 name no shape; the game reads them as the first.
Value rail_shape(std::uint8_t d) {
    static const char* const v[] = {"north_south",    "east_west",       "ascending_east",
                                    "ascending_west", "ascending_north", "ascending_south",
                                    "south_east",     "south_west",      "north_west",
                                    "north_east"};
    auto s = pick(v, d);
    return s ? s : "north_south";
}

// Levers under a ceiling or on a floor point along x (west) or z (north).
Value lever_facing(std::uint8_t d) {
    static const char* const v[] = {"west",  "east",  "west", "south",
                                    "north", "north", "west", "north"};
    return pick(v, d & 7);
}

Value lever_face(std::uint8_t d) {
    static const char* const v[] = {"ceiling", "wall",  "wall",  "wall",
                                    "wall",    "floor", "floor", "ceiling"};
    return pick(v, d & 7);
}

Value button_facing(std::uint8_t d) {
    static const char* const v[] = {"north", "east",  "west",  "south",
                                    "north", "north", "north", "north"};
    return pick(v, d & 7);
}

Value button_face(std::uint8_t d) {
    static const char* const v[] = {"ceiling", "wall", "wall", "wall",
                                    "wall",    "floor", "wall", "wall"};
    return pick(v, d & 7);
}

// Seven bites eat the cake; the game has no state for them.
Value bites(std::uint8_t d) { return std::to_string((d & 7) == 7 ? 0 : d & 7); }

Value quartz_axis(std::uint8_t d) {
    if (d == 3) return "x";
    if (d == 4) return "z";
    return std::nullopt;
}

Value trapdoor_facing(std::uint8_t d) {
    static const char* const v[] = {"north", "south", "west", "east"};
    return pick(v, d & 3);
}

Value trapdoor_half(std::uint8_t d) { return ((d >> 3) & 1) ? "top" : "bottom"; }

Value comparator_mode(std::uint8_t d) { return ((d >> 2) & 1) ? "subtract" : "compare"; }

Value hopper_facing(std::uint8_t d) {
    static const char* const v[] = {"down", "down", "north", "south", "west", "east"};
    auto f = pick(v, d & 7);
    return f ? f : "down";
}

// A powered hopper sets bit 3 and stops.
Value hopper_enabled(std::uint8_t d) { return ((d >> 3) & 1) ? "false" : "true"; }

// clang-format off
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // identifiers                                         name                 properties, in this order
        {{8, 9, 10, 11},                                       base_name,           {{"level", number<15>}}},
        {{17, 162},                                            log_name,            {{"axis", log_axis}}},
        {{6},                                                  variant_name<7>,     {}},
        {{18, 161},                                            variant_name<3>,     {}},
        {{23, 158},                                            six_facing_name,     {{"facing", six_facing}, {"triggered", bit<3>}}},
        {{29, 33},                                             six_facing_name,     {{"facing", six_facing}, {"extended", bit<3>}}},
        {{26},                                                 base_name,           {{"facing", horizontal}, {"part", bed_part}}},
        {{43},                                                 double_slab_name,    {}},
        {{44, 126},                                            variant_name<7>,     {{"type", slab_type}}},
        {{50},                                                 torch_name,          {{"facing", torch_facing}}},
        {{75},                                                 torch_name,          {{"facing", torch_facing}, {"lit", always<false>}}},
        {{76},                                                 torch_name,          {{"facing", torch_facing}, {"lit", always<true>}}},
        {{53, 67, 108, 109, 114, 128, 134, 135, 136, 156, 163, 164, 180},
                                                               base_name,           {{"facing", stairs_facing}, {"half", stairs_half}, {"shape", straight}}},
        {{54, 61, 62, 65, 68, 130, 177},                       base_name,           {{"facing", wall_facing}}},
        {{55},                                                 base_name,           {{"power", number<15>}}},
        {{63, 176},                                            base_name,           {{"rotation", number<15>}}},
        {{64, 71, 193, 194, 195, 196, 197},                    base_name,           {{"half", door_half}, {"facing", door_facing}, {"open", door_open}, {"hinge", door_hinge}, {"powered", door_powered}}},
        {{66},                                                 base_name,           {{"shape", rail_shape}}},
        {{69},                                                 base_name,           {{"facing", lever_facing}, {"powered", bit<3>}, {"face", lever_face}}},
        {{77, 143},                                            base_name,           {{"facing", button_facing}, {"powered", bit<3>}, {"face", button_face}}},
        // Fences, bars, panes and walls: the game joins them to their neighbours,
        // the data value holds no connection.
        {{85, 101, 102, 139, 160, 188, 189, 190, 191, 192},    variant_name<15>,    {}},
        {{106},                                                base_name,           {{"north", bit<2>}, {"east", bit<3>}, {"south", bit<0>}, {"west", bit<1>}}},
        {{86},                                                 carved_pumpkin_name, {{"facing", horizontal}}},
        {{120},                                                base_name,           {{"facing", horizontal}, {"eye", bit<2>}}},
        {{92},                                                 base_name,           {{"bites", bites}}},
        {{141, 142},                                           base_name,           {{"age", number<7>}}},
        {{145},                                                anvil_name,          {}},
        {{155},                                                quartz_name,         {{"axis", quartz_axis}}},
        {{96},                                                 base_name,           {{"facing", trapdoor_facing}, {"half", trapdoor_half}, {"open", bit<2>}}},
        {{107, 183, 184, 185, 186, 187},                       base_name,           {{"facing", horizontal}, {"open", bit<2>}, {"powered", bit<3>}}},
        {{149, 150},                                           base_name,           {{"facing", horizontal}, {"mode", comparator_mode}, {"powered", bit<3>}}},
        {{154},                                                base_name,           {{"facing", hopper_facing}, {"enabled", hopper_enabled}}},
    };
    return table;
}
// clang-format on

const Row& row_of(std::int32_t id) {
    static const Row any_other{{}, plain_or_exact_name, {}};
    for (const Row& row : rows()) {
        for (std::int32_t i : row.ids) {
            if (i == id) return row;
        }
    }
    return any_other;
}

}  // namespace

std::optional<BlockState> convert_legacy_data_to_modern_properties(std::int32_t id,
                                                                   std::uint8_t d) {
    const Row& row = row_of(id);
    auto name = row.name(id, d);
    if (!name) return std::nullopt;
    Properties properties;
    for (const PropertyRule& rule : row.properties) {
        if (auto value = rule.value(d)) properties.emplace_back(rule.key, std::move(*value));
    }
    return BlockState(std::move(*name), std::move(properties));
}

}  // namespace quarrix::legacy_ids
