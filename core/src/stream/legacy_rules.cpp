// The data-value rules: one row per group of legacy identifiers, giving the
// block's name and each property as a function of the 4-bit data value d, as
// the game itself read that value before block states replaced it.
#include <initializer_list>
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

// A set of data values, bit d for value d.
using DataSet = std::uint16_t;

consteval DataSet data_values(std::initializer_list<unsigned> values) {
    DataSet set = 0;
    for (unsigned v : values) set = static_cast<DataSet>(set | (1u << v));
    return set;
}

constexpr DataSet ALL = 0xFFFF;
constexpr DataSet NOT_0 = 0xFFFE;
// Six facings in the low bits, with or without bit 3.
constexpr DataSet SIX_FACINGS = 0x3F3F;

consteval DataSet values_below(unsigned n) { return static_cast<DataSet>((1u << n) - 1); }

struct Row {
    std::vector<std::int32_t> ids;
    Name (*name)(std::int32_t id, std::uint8_t d);
    std::vector<PropertyRule> properties;
    // The data values the row reads. The game never wrote the others; they
    // read as the table names them, without properties, as they always have.
    DataSet reads = ALL;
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

// The stone slabs by their low bits. The table reads 2 as the oak slab, but
// the stone slab of wood is a block of its own that does not burn.
Name stone_slab_name(std::int32_t, std::uint8_t d) {
    static const char* const v[] = {
        "minecraft:smooth_stone_slab", "minecraft:sandstone_slab",
        "minecraft:petrified_oak_slab", "minecraft:cobblestone_slab",
        "minecraft:brick_slab",         "minecraft:stone_brick_slab",
        "minecraft:nether_brick_slab",  "minecraft:quartz_slab"};
    return pick(v, d & 7);
}

// Bit 3 of a double slab is its seamless form. The game keeps that form, as a
// full block, for stone (8), sandstone (9) and quartz (15), and for the one
// red sandstone double slab (181 with 8).
bool seamless(std::uint8_t d) { return d == 8 || d == 9 || d == 15; }

// Two stone slabs in one block, or a seamless full block.
Name double_stone_slab_name(std::int32_t id, std::uint8_t d) {
    if (d == 8) return "minecraft:smooth_stone";
    if (d == 9) return "minecraft:smooth_sandstone";
    if (d == 15) return "minecraft:smooth_quartz";
    return stone_slab_name(id, d);
}

Name wooden_slab_name(std::int32_t, std::uint8_t d) {
    static const char* const v[] = {"minecraft:oak_slab",    "minecraft:spruce_slab",
                                    "minecraft:birch_slab",  "minecraft:jungle_slab",
                                    "minecraft:acacia_slab", "minecraft:dark_oak_slab"};
    return pick(v, d & 7);
}

Name red_sandstone_double_slab_name(std::int32_t, std::uint8_t d) {
    return seamless(d) ? "minecraft:smooth_red_sandstone" : "minecraft:red_sandstone_slab";
}

Name purpur_slab_name(std::int32_t, std::uint8_t) { return "minecraft:purpur_slab"; }

// Data 0 of tall grass is the dead shrub.
Name tall_grass_name(std::int32_t id, std::uint8_t d) {
    if (d == 0) return "minecraft:dead_bush";
    return variant_name<3>(id, d);
}

// The upper half of a tall plant keeps no variant; it takes its lower half's.
Name double_plant_name(std::int32_t id, std::uint8_t d) {
    if ((d >> 3) & 1) return get_legacy_type(id, 0);
    return variant_name<7>(id, d);
}

bool on_wall(std::uint8_t d) { return d >= 1 && d <= 4; }

Name torch_name(std::int32_t id, std::uint8_t d) {
    if (id == 50) return on_wall(d) ? "minecraft:wall_torch" : "minecraft:torch";
    return on_wall(d) ? "minecraft:redstone_wall_torch" : "minecraft:redstone_torch";
}

// The purple box of the old game was the undyed look; the game makes it the
// undyed box.
Name shulker_box_name(std::int32_t id, std::uint8_t) {
    if (id == 229) return "minecraft:shulker_box";
    return get_legacy_type(id, 0);
}

// Every pumpkin of the old game has a face.
Name carved_pumpkin_name(std::int32_t, std::uint8_t) { return "minecraft:carved_pumpkin"; }

// 10 and 15 are the stems, which the game names apart from the caps.
Name mushroom_block_name(std::int32_t id, std::uint8_t d) {
    if (d == 10 || d == 15) return "minecraft:mushroom_stem";
    return get_legacy_type(id, 0);
}

// A cauldron holding water is a block of its own.
Name cauldron_name(std::int32_t id, std::uint8_t d) {
    if (d == 0) return get_legacy_type(id, 0);
    return "minecraft:water_cauldron";
}

// 1 stands on the floor; 2 to 5 hang on a wall.
Name skull_name(std::int32_t id, std::uint8_t d) {
    if (d >= 2) return "minecraft:skeleton_wall_skull";
    return get_legacy_type(id, 0);
}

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

// A lit furnace the game placed faces a side.
Value furnace_lit(std::uint8_t d) {
    if (d < 2 || d > 5) return std::nullopt;
    return "true";
}

Value log_axis(std::uint8_t d) {
    static const char* const v[] = {"y", "x", "z", "y"};
    return pick(v, (d >> 2) & 3);
}

// Hay, bone blocks and purpur pillars: no bark form.
Value pillar_axis(std::uint8_t d) {
    static const char* const v[] = {"y", "x", "z"};
    return pick(v, (d >> 2) & 3);
}

// Bit 3 is the growth stage of the six woods; the values beyond them read
// as a young oak sapling.
Value sapling_stage(std::uint8_t d) { return ((d & 7) < 6 && ((d >> 3) & 1)) ? "1" : "0"; }

// Only 1 is the TNT that goes off when broken; the game never set the other bits.
Value tnt_unstable(std::uint8_t d) { return d == 1 ? "true" : "false"; }

Value piston_head_type(std::uint8_t d) { return ((d >> 3) & 1) ? "sticky" : "normal"; }

// An empty cauldron has no level.
Value cauldron_level(std::uint8_t d) {
    if (d == 0) return std::nullopt;
    return std::to_string(d);
}

Value bed_part(std::uint8_t d) { return ((d >> 3) & 1) ? "head" : "foot"; }

Value slab_type(std::uint8_t d) { return ((d >> 3) & 1) ? "top" : "bottom"; }

// The seamless double slabs are full blocks.
Value double_slab_type(std::uint8_t d) {
    if (seamless(d)) return std::nullopt;
    return "double";
}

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

Value plant_half(std::uint8_t d) { return ((d >> 3) & 1) ? "upper" : "lower"; }

// 10 to 15 name no shape; the game reads them as the first.
Value rail_shape(std::uint8_t d) {
    static const char* const v[] = {"north_south",    "east_west",       "ascending_east",
                                    "ascending_west", "ascending_north", "ascending_south",
                                    "south_east",     "south_west",      "north_west",
                                    "north_east"};
    auto s = pick(v, d);
    return s ? s : "north_south";
}

// Powered, detector and activator rails do not curve; bit 3 is the power.
Value straight_rail_shape(std::uint8_t d) { return rail_shape(d & 7); }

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

// Beetroots grow in four stages; the game reads a larger value as the first.
Value beetroot_age(std::uint8_t d) { return std::to_string(d <= 3 ? d : 0); }

Value snow_layers(std::uint8_t d) { return std::to_string((d & 7) + 1); }

Value portal_axis(std::uint8_t d) { return d == 2 ? "z" : "x"; }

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

Value repeater_delay(std::uint8_t d) { return std::to_string(((d >> 2) & 3) + 1); }

Value hopper_facing(std::uint8_t d) {
    static const char* const v[] = {"down", "down", "north", "south", "west", "east"};
    auto f = pick(v, d & 7);
    return f ? f : "down";
}

// A powered hopper sets bit 3 and stops.
Value hopper_enabled(std::uint8_t d) { return ((d >> 3) & 1) ? "false" : "true"; }

Value skull_facing(std::uint8_t d) {
    if (d < 2) return std::nullopt;
    return six_facing(d);
}

Value cocoa_age(std::uint8_t d) { return std::to_string(d >> 2); }

Value structure_mode(std::uint8_t d) {
    static const char* const v[] = {"save", "load", "corner", "data"};
    return pick(v, d & 3);
}

// Which faces of a mushroom block show the cap (or, for the stems, the
// stem's skin); the others show the pores. Bits: north, east, south, west,
// up, down. The game never set 11 to 13 and reads them as all pores.
unsigned mushroom_faces(std::uint8_t d) {
    static const unsigned v[] = {0b000000, 0b011001, 0b010001, 0b010011, 0b011000,
                                 0b010000, 0b010010, 0b011100, 0b010100, 0b010110,
                                 0b001111, 0,        0,        0,        0b111111,
                                 0b111111};
    return v[d & 15];
}

template <int Face>
Value mushroom_face(std::uint8_t d) {
    return ((mushroom_faces(d) >> Face) & 1) ? "true" : "false";
}

// clang-format off
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // identifiers                                         name                 properties, in this order; the data values read
        {{8, 9, 10, 11},                                       base_name,           {{"level", number<15>}}},
        {{17, 162},                                            log_name,            {{"axis", log_axis}}},
        {{6},                                                  variant_name<7>,     {{"stage", sapling_stage}}},
        {{18},                                                 variant_name<3>,     {{"persistent", bit<2>}}},
        {{161},                                                variant_name<3>,     {{"persistent", bit<2>}}, data_values({0, 1, 4, 5, 8, 9, 12, 13})},
        {{23, 158},                                            six_facing_name,     {{"facing", six_facing}, {"triggered", bit<3>}}},
        {{29, 33},                                             six_facing_name,     {{"facing", six_facing}, {"extended", bit<3>}}},
        {{34},                                                 base_name,           {{"facing", six_facing}, {"type", piston_head_type}}, SIX_FACINGS},
        {{26},                                                 base_name,           {{"facing", horizontal}, {"occupied", bit<2>}, {"part", bed_part}}},
        {{27, 28, 157},                                        base_name,           {{"shape", straight_rail_shape}, {"powered", bit<3>}}, SIX_FACINGS},
        {{31},                                                 tall_grass_name,     {}, values_below(3)},
        {{43},                                                 double_stone_slab_name, {{"type", double_slab_type}}},
        {{44},                                                 stone_slab_name,     {{"type", slab_type}}},
        {{125},                                                wooden_slab_name,    {{"type", double_slab_type}}, values_below(6)},
        {{126},                                                variant_name<7>,     {{"type", slab_type}}},
        {{181},                                                red_sandstone_double_slab_name, {{"type", double_slab_type}}, data_values({0, 8})},
        {{204},                                                purpur_slab_name,    {{"type", double_slab_type}}, data_values({0})},
        {{182, 205},                                           base_name,           {{"type", slab_type}}, data_values({0, 8})},
        {{46},                                                 base_name,           {{"unstable", tnt_unstable}}},
        {{50},                                                 torch_name,          {{"facing", torch_facing}}, NOT_0},
        {{75},                                                 torch_name,          {{"facing", torch_facing}, {"lit", always<false>}}, NOT_0},
        {{76},                                                 torch_name,          {{"facing", torch_facing}, {"lit", always<true>}}, NOT_0},
        {{51},                                                 base_name,           {{"age", number<15>}}},
        {{53, 67, 108, 109, 114, 128, 134, 135, 136, 156, 163, 164, 180},
                                                               base_name,           {{"facing", stairs_facing}, {"half", stairs_half}, {"shape", straight}}},
        {{203},                                                base_name,           {{"facing", stairs_facing}, {"half", stairs_half}, {"shape", straight}}, values_below(8)},
        {{54},                                                 base_name,           {{"facing", wall_facing}}},
        {{61, 65, 68, 130, 177},                               base_name,           {{"facing", wall_facing}}, NOT_0},
        {{62},                                                 base_name,           {{"facing", wall_facing}, {"lit", furnace_lit}}, NOT_0},
        {{146},                                                base_name,           {{"facing", wall_facing}}, data_values({2, 3, 4, 5})},
        {{55},                                                 base_name,           {{"power", number<15>}}},
        {{59, 104, 105},                                       base_name,           {{"age", number<7>}}, values_below(8)},
        {{141, 142},                                           base_name,           {{"age", number<7>}}},
        {{115, 212},                                           base_name,           {{"age", number<3>}}, values_below(4)},
        {{207},                                                base_name,           {{"age", beetroot_age}}},
        {{81, 83},                                             base_name,           {{"age", number<15>}}},
        {{200},                                                base_name,           {{"age", number<7>}}, values_below(6)},
        {{60},                                                 base_name,           {{"moisture", number<7>}}, values_below(8)},
        {{63, 176},                                            base_name,           {{"rotation", number<15>}}},
        {{64, 71, 193, 194, 195, 196, 197},                    base_name,           {{"half", door_half}, {"facing", door_facing}, {"open", door_open}, {"hinge", door_hinge}, {"powered", door_powered}}},
        {{66},                                                 base_name,           {{"shape", rail_shape}}},
        {{69},                                                 base_name,           {{"facing", lever_facing}, {"powered", bit<3>}, {"face", lever_face}}},
        {{70, 72},                                             base_name,           {{"powered", bit<0>}}, values_below(2)},
        {{147, 148, 151},                                      base_name,           {{"power", number<15>}}},
        {{178},                                                base_name,           {{"power", number<15>}, {"inverted", always<true>}}},
        {{74, 124},                                            base_name,           {{"lit", always<true>}}, data_values({0})},
        {{84},                                                 base_name,           {{"has_record", bit<0>}}, values_below(2)},
        {{77, 143},                                            base_name,           {{"facing", button_facing}, {"powered", bit<3>}, {"face", button_face}}},
        {{78},                                                 base_name,           {{"layers", snow_layers}}, values_below(8)},
        // Fences, bars, panes and walls: the game joins them to their neighbours,
        // the data value holds no connection.
        {{85, 101, 102, 139, 160, 188, 189, 190, 191, 192},    variant_name<15>,    {}},
        {{106},                                                base_name,           {{"north", bit<2>}, {"east", bit<3>}, {"south", bit<0>}, {"west", bit<1>}}},
        {{86},                                                 carved_pumpkin_name, {{"facing", horizontal}}},
        {{91},                                                 base_name,           {{"facing", horizontal}}, values_below(4)},
        {{90},                                                 base_name,           {{"axis", portal_axis}}, data_values({1, 2})},
        {{93},                                                 base_name,           {{"facing", horizontal}, {"delay", repeater_delay}, {"powered", always<false>}}},
        {{94},                                                 base_name,           {{"facing", horizontal}, {"delay", repeater_delay}, {"powered", always<true>}}},
        {{99, 100},                                            mushroom_block_name, {{"north", mushroom_face<0>}, {"east", mushroom_face<1>}, {"south", mushroom_face<2>}, {"west", mushroom_face<3>}, {"up", mushroom_face<4>}, {"down", mushroom_face<5>}}},
        {{117},                                                base_name,           {{"has_bottle_0", bit<0>}, {"has_bottle_1", bit<1>}, {"has_bottle_2", bit<2>}}, values_below(8)},
        {{118},                                                cauldron_name,       {{"level", cauldron_level}}, values_below(4)},
        {{120},                                                base_name,           {{"facing", horizontal}, {"eye", bit<2>}}},
        {{92},                                                 base_name,           {{"bites", bites}}},
        {{127},                                                base_name,           {{"facing", horizontal}, {"age", cocoa_age}}, values_below(12)},
        {{131},                                                base_name,           {{"facing", horizontal}, {"attached", bit<2>}, {"powered", bit<3>}}},
        {{132},                                                base_name,           {{"powered", bit<0>}, {"attached", bit<2>}, {"disarmed", bit<3>}}},
        {{137, 210, 211},                                      base_name,           {{"facing", six_facing}, {"conditional", bit<3>}}, SIX_FACINGS},
        {{144},                                                skull_name,          {{"facing", skull_facing}}, data_values({1, 2, 3, 4, 5})},
        {{145},                                                anvil_name,          {{"facing", horizontal}}, values_below(12)},
        {{155},                                                quartz_name,         {{"axis", quartz_axis}}},
        {{170, 202, 216},                                      base_name,           {{"axis", pillar_axis}}, data_values({0, 4, 8})},
        {{175},                                                double_plant_name,   {{"half", plant_half}}},
        {{96, 167},                                            base_name,           {{"facing", trapdoor_facing}, {"half", trapdoor_half}, {"open", bit<2>}}},
        {{107, 183, 184, 185, 186, 187},                       base_name,           {{"facing", horizontal}, {"open", bit<2>}, {"powered", bit<3>}}},
        {{149, 150},                                           base_name,           {{"facing", horizontal}, {"mode", comparator_mode}, {"powered", bit<3>}}},
        {{154},                                                base_name,           {{"facing", hopper_facing}, {"enabled", hopper_enabled}}},
        {{198},                                                base_name,           {{"facing", six_facing}}, values_below(6)},
        {{218},                                                base_name,           {{"facing", six_facing}, {"powered", bit<3>}}, SIX_FACINGS},
        {{219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234},
                                                               shulker_box_name,    {{"facing", six_facing}}, values_below(6)},
        {{235, 236, 237, 238, 239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250},
                                                               base_name,           {{"facing", horizontal}}, values_below(4)},
        {{255},                                                base_name,           {{"mode", structure_mode}}, values_below(4)},
    };
    return table;
}
// clang-format on

const Row* row_of(std::int32_t id) {
    for (const Row& row : rows()) {
        for (std::int32_t i : row.ids) {
            if (i == id) return &row;
        }
    }
    return nullptr;
}

// Values above 15 are no data value; the row reads them as it reads their low bits.
bool reads(const Row* row, std::uint8_t d) { return row && ((row->reads >> (d & 15)) & 1); }

}  // namespace

bool rule_reads(std::int32_t id, std::uint8_t data) { return reads(row_of(id), data); }

std::optional<BlockState> convert_legacy_data_to_modern_properties(std::int32_t id,
                                                                   std::uint8_t d) {
    static const Row any_other{{}, plain_or_exact_name, {}};
    const Row* found = row_of(id);
    const Row& row = reads(found, d) ? *found : any_other;
    auto name = row.name(id, d);
    if (!name) return std::nullopt;
    Properties properties;
    for (const PropertyRule& rule : row.properties) {
        if (auto value = rule.value(d)) properties.emplace_back(rule.key, std::move(*value));
    }
    return BlockState(std::move(*name), std::move(properties));
}

}  // namespace quarrix::legacy_ids
