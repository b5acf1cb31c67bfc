#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "stream/legacy_ids.h"

using namespace quarrix;
namespace li = quarrix::legacy_ids;

namespace {

// Name and pairs in the order the state holds them (the text form would sort
// them and hide an ordering fault).
std::string ordered_text(const BlockState& s) {
    std::string out = s.name();
    if (s.property_list().empty()) return out;
    out += '[';
    bool first = true;
    for (const auto& [k, v] : s.property_list()) {
        if (!first) out += ',';
        first = false;
        out += k + '=' + v;
    }
    return out + ']';
}

}  // namespace

TEST(LegacyTable, TextSizeCountAndLayout) {
    const std::string_view text = li::built_in_text();
    EXPECT_EQ(text.size(), 16467u);
    EXPECT_EQ(li::BLOCKS()->size(), 444u);
    EXPECT_TRUE(text.starts_with("{\n  \"0\": \"minecraft:air\",\n  \"1\": "));
    EXPECT_TRUE(text.ends_with(",\n  \"255\": \"minecraft:structure_block\"\n}"));

    // One member per line; keys "id" or "id:data" (data never 0), identifiers
    // ascending, each plain key followed by its data keys in ascending order.
    std::size_t pos = 2, members = 0;
    long last_id = -1, last_data = 0;
    while (pos < text.size() - 2) {
        const std::size_t end = text.find('\n', pos);
        const std::string row(text.substr(pos, end - pos));
        std::size_t i = 0;
        auto digits = [&] {
            const std::size_t from = i;
            while (i < row.size() && row[i] >= '0' && row[i] <= '9') ++i;
            EXPECT_TRUE(i > from && (row[from] != '0' || i == from + 1)) << row;
            return std::stol(row.substr(from, i - from));
        };
        ASSERT_EQ(row.substr(0, 3), "  \"") << row;
        i = 3;
        const long id = digits();
        long data = 0;
        const bool has_data = row[i] == ':';
        if (has_data) {
            ++i;
            data = digits();
        }
        ASSERT_EQ(row.substr(i, 14), "\": \"minecraft:") << row;
        i += 14;
        const std::size_t name_from = i;
        while (i < row.size() && ((row[i] >= 'a' && row[i] <= 'z') || row[i] == '_')) ++i;
        EXPECT_GT(i, name_from) << row;
        const bool last_line = end + 2 == text.size();
        EXPECT_EQ(row.substr(i), last_line ? "\"" : "\",") << row;
        if (has_data) {
            EXPECT_EQ(id, last_id) << row;
            EXPECT_EQ(data, last_data + 1) << row;
        } else {
            EXPECT_GT(id, last_id) << row;
        }
        last_id = id;
        last_data = data;
        ++members;
        pos = end + 1;
    }
    EXPECT_EQ(members, 444u);
}

TEST(LegacyTable, BuiltInTextParses) {
    EXPECT_TRUE(li::table_status().ok()) << li::table_status().error();
    auto parsed = li::parse_legacy_table(li::built_in_text());
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(**parsed, *li::BLOCKS());
}

TEST(LegacyTable, BadTextsAreReportedNotThrown) {
    const std::string prefix = "Failed to parse legacy IDs JSON: ";
    struct Case {
        const char* text;
        const char* detail;  // the message after the prefix; null: the JSON reader's own text
    };
    const Case cases[] = {
        {"{\"1\": \"minecraft:stone\",}", nullptr},
        {"", nullptr},
        {"{\"1\": \"minecraft:stone\"} x", nullptr},
        {"[\"minecraft:stone\"]", "the root is not an object"},
        {"{\"1\": \"minecraft:stone\", \"2\": 5}", "the value of \"2\" is not a string"},
    };
    for (const auto& c : cases) {
        auto r = li::parse_legacy_table(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        if (c.detail) {
            EXPECT_EQ(r.error(), prefix + c.detail) << c.text;
        } else {
            EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
            EXPECT_GT(r.error().size(), prefix.size()) << c.text;
        }
    }
    auto ok = li::parse_legacy_table("{\"7\": \"minecraft:bedrock\"}");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(**ok, (li::LegacyTable{{"7", "minecraft:bedrock"}}));
}

TEST(LegacyTable, Lookups) {
    struct Case {
        int id;
        int data;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {0, 0, "minecraft:air"},
        {1, 1, "minecraft:granite"},
        {1, 6, "minecraft:polished_andesite"},
        {1, 7, std::nullopt},  // no fallback to the plain key
        {35, 14, "minecraft:red_wool"},
        {252, 15, "minecraft:black_concrete_powder"},
        {36, 0, std::nullopt},
        {253, 0, std::nullopt},
        {254, 0, std::nullopt},
        {256, 0, std::nullopt},
        {256, 1, std::nullopt},
        {4095, 15, std::nullopt},
        {31, 1, "minecraft:short_grass"},
        {31, 2, "minecraft:fern"},
        {43, 2, "minecraft:oak_planks"},
        {126, 5, "minecraft:dark_oak_slab"},
        {162, 1, "minecraft:dark_oak_log"},
        {175, 5, "minecraft:peony"},
        {219, 0, "minecraft:white_shulker_box"},
        {234, 0, "minecraft:black_shulker_box"},
        {250, 0, "minecraft:black_glazed_terracotta"},
        {255, 0, "minecraft:structure_block"},
        {-1, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(li::get_legacy_type(c.id, static_cast<std::uint8_t>(c.data)), c.name)
            << c.id << ":" << c.data;
    }
}

TEST(LegacyTable, SharedOnceCopiesPerLookup) {
    EXPECT_EQ(li::BLOCKS().get(), li::BLOCKS().get());
    auto a = li::get_legacy_type(35, 14);
    auto b = li::get_legacy_type(35, 14);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(a->data(), b->data());
}

// The rules read the data value as the game did; values the game never wrote
// read as the table names them, or as they always have.
TEST(LegacyDataRules, EveryRule) {
    struct Case {
        int id;
        int data;
        std::optional<std::string> expected;  // name and pairs in rule order
    };
    const Case cases[] = {
        // liquids
        {8, 15, "minecraft:water[level=15]"},
        {11, 3, "minecraft:lava[level=3]"},
        // logs: the wood from the low bits, the axis from the high bits; both
        // high bits set is bark on all sides
        {17, 5, "minecraft:spruce_log[axis=x]"},
        {17, 10, "minecraft:birch_log[axis=z]"},
        {17, 12, "minecraft:oak_wood[axis=y]"},
        {17, 15, "minecraft:jungle_wood[axis=y]"},
        {162, 1, "minecraft:dark_oak_log[axis=y]"},
        {162, 13, "minecraft:dark_oak_wood[axis=y]"},
        {162, 7, std::nullopt},
        // leaves and saplings: the variant from the low bits; leaves placed by
        // hand (bit 2) never decay, bit 3 of a sapling is its second stage
        {18, 5, "minecraft:spruce_leaves[persistent=true]"},
        {18, 14, "minecraft:birch_leaves[persistent=true]"},
        {18, 8, "minecraft:oak_leaves[persistent=false]"},
        {161, 13, "minecraft:dark_oak_leaves[persistent=true]"},
        {161, 6, "minecraft:acacia_leaves"},
        {6, 11, "minecraft:jungle_sapling[stage=1]"},
        {6, 2, "minecraft:birch_sapling[stage=0]"},
        {6, 15, "minecraft:oak_sapling[stage=0]"},
        // dispensers and droppers
        {23, 6, std::nullopt},
        {23, 13, "minecraft:dispenser[facing=east,triggered=true]"},
        {158, 2, "minecraft:dropper[facing=north,triggered=false]"},
        // pistons
        {29, 7, std::nullopt},
        {29, 3, "minecraft:sticky_piston[facing=south,extended=false]"},
        {33, 9, "minecraft:piston[facing=up,extended=true]"},
        {34, 10, "minecraft:piston_head[facing=north,type=sticky]"},
        {34, 6, "minecraft:piston_head"},
        // bed: bit 2 occupied, bit 3 the head
        {26, 11, "minecraft:red_bed[facing=east,occupied=false,part=head]"},
        {26, 0, "minecraft:red_bed[facing=south,occupied=false,part=foot]"},
        {26, 5, "minecraft:red_bed[facing=west,occupied=true,part=foot]"},
        // rails that do not curve: bit 3 powered
        {27, 9, "minecraft:powered_rail[shape=east_west,powered=true]"},
        {157, 5, "minecraft:activator_rail[shape=ascending_south,powered=false]"},
        {28, 6, "minecraft:detector_rail"},
        // tall grass: 0 is the dead shrub
        {31, 0, "minecraft:dead_bush"},
        {31, 2, "minecraft:fern"},
        // double slabs: two slabs of the material; 8, 9 and 15 the seamless full blocks
        {43, 0, "minecraft:smooth_stone_slab[type=double]"},
        {43, 8, "minecraft:smooth_stone"},
        {43, 9, "minecraft:smooth_sandstone"},
        {43, 10, "minecraft:petrified_oak_slab[type=double]"},
        {43, 14, "minecraft:nether_brick_slab[type=double]"},
        {43, 15, "minecraft:smooth_quartz"},
        {125, 4, "minecraft:acacia_slab[type=double]"},
        {125, 6, "minecraft:oak_planks"},
        {181, 0, "minecraft:red_sandstone_slab[type=double]"},
        {181, 8, "minecraft:smooth_red_sandstone"},
        {204, 0, "minecraft:purpur_slab[type=double]"},
        // slabs: the material from the low bits, bit 3 the upper half; the
        // stone slab of wood is the petrified one
        {44, 13, "minecraft:stone_brick_slab[type=top]"},
        {44, 8, "minecraft:smooth_stone_slab[type=top]"},
        {44, 2, "minecraft:petrified_oak_slab[type=bottom]"},
        {44, 10, "minecraft:petrified_oak_slab[type=top]"},
        {44, 1, "minecraft:sandstone_slab[type=bottom]"},
        {126, 9, "minecraft:spruce_slab[type=top]"},
        {126, 3, "minecraft:jungle_slab[type=bottom]"},
        {126, 14, "minecraft:oak_slab[type=top]"},
        {182, 8, "minecraft:red_sandstone_slab[type=top]"},
        {205, 0, "minecraft:purpur_slab[type=bottom]"},
        // TNT: only 1 goes off when broken
        {46, 1, "minecraft:tnt[unstable=true]"},
        {46, 3, "minecraft:tnt[unstable=false]"},
        // torches: only those on a wall face somewhere; only redstone ones are lit
        {50, 0, "minecraft:torch"},
        {50, 6, "minecraft:torch"},
        {50, 3, "minecraft:wall_torch[facing=south]"},
        {50, 5, "minecraft:torch"},
        {75, 5, "minecraft:redstone_torch[lit=false]"},
        {75, 1, "minecraft:redstone_wall_torch[facing=east,lit=false]"},
        {76, 0, "minecraft:redstone_torch"},
        {76, 5, "minecraft:redstone_torch[lit=true]"},
        {76, 4, "minecraft:redstone_wall_torch[facing=north,lit=true]"},
        // stairs
        {53, 6, "minecraft:oak_stairs[facing=south,half=top,shape=straight]"},
        {180, 1, "minecraft:red_sandstone_stairs[facing=west,half=bottom,shape=straight]"},
        {53, 0, "minecraft:oak_stairs[facing=east,half=bottom,shape=straight]"},
        {203, 7, "minecraft:purpur_stairs[facing=north,half=top,shape=straight]"},
        {203, 8, "minecraft:purpur_stairs"},
        // chests, furnaces, ladders, wall signs, wall banners; 0 names no
        // facing but for chests
        {54, 3, "minecraft:chest[facing=south]"},
        {54, 0, "minecraft:chest[facing=north]"},
        {146, 4, "minecraft:trapped_chest[facing=west]"},
        {146, 1, "minecraft:trapped_chest"},
        {61, 4, "minecraft:furnace[facing=west]"},
        {61, 0, "minecraft:furnace"},
        {62, 2, "minecraft:furnace[facing=north,lit=true]"},
        {62, 1, "minecraft:furnace[facing=north]"},
        {130, 5, "minecraft:ender_chest[facing=east]"},
        {68, 9, "minecraft:oak_wall_sign[facing=north]"},
        {177, 3, "minecraft:white_wall_banner[facing=south]"},
        {177, 4, "minecraft:white_wall_banner[facing=west]"},
        {177, 0, "minecraft:white_wall_banner"},
        // redstone wire
        {55, 15, "minecraft:redstone_wire[power=15]"},
        // ages, moisture, layers
        {51, 9, "minecraft:fire[age=9]"},
        {59, 7, "minecraft:wheat[age=7]"},
        {59, 8, "minecraft:wheat"},
        {104, 3, "minecraft:pumpkin_stem[age=3]"},
        {115, 3, "minecraft:nether_wart[age=3]"},
        {212, 2, "minecraft:frosted_ice[age=2]"},
        {207, 3, "minecraft:beetroots[age=3]"},
        {207, 6, "minecraft:beetroots[age=0]"},
        {81, 15, "minecraft:cactus[age=15]"},
        {83, 4, "minecraft:sugar_cane[age=4]"},
        {200, 5, "minecraft:chorus_flower[age=5]"},
        {60, 7, "minecraft:farmland[moisture=7]"},
        {78, 0, "minecraft:snow[layers=1]"},
        {78, 7, "minecraft:snow[layers=8]"},
        {78, 8, "minecraft:snow"},
        // pressure plates and daylight detectors
        {70, 1, "minecraft:stone_pressure_plate[powered=true]"},
        {72, 0, "minecraft:oak_pressure_plate[powered=false]"},
        {72, 2, "minecraft:oak_pressure_plate"},
        {148, 11, "minecraft:heavy_weighted_pressure_plate[power=11]"},
        {151, 4, "minecraft:daylight_detector[power=4]"},
        {178, 0, "minecraft:daylight_detector[power=0,inverted=true]"},
        // lit redstone ore and lamps
        {74, 0, "minecraft:redstone_ore[lit=true]"},
        {124, 0, "minecraft:redstone_lamp[lit=true]"},
        {124, 1, "minecraft:redstone_lamp"},
        // standing signs and banners turn in sixteen steps
        {63, 1, "minecraft:oak_sign[rotation=1]"},
        {63, 12, "minecraft:oak_sign[rotation=12]"},
        {176, 9, "minecraft:white_banner[rotation=9]"},
        // doors: the lower half holds facing and open, the upper hinge and powered
        {64, 4, "minecraft:oak_door[half=lower,facing=east,open=true,hinge=left,powered=false]"},
        {64, 1, "minecraft:oak_door[half=lower,facing=south,open=false,hinge=left,powered=false]"},
        {71, 2, "minecraft:iron_door[half=lower,facing=west,open=false,hinge=left,powered=false]"},
        {64, 3, "minecraft:oak_door[half=lower,facing=north,open=false,hinge=left,powered=false]"},
        {64, 11, "minecraft:oak_door[half=upper,facing=north,open=false,hinge=right,powered=true]"},
        {197, 8, "minecraft:dark_oak_door[half=upper,facing=north,open=false,hinge=left,powered=false]"},
        {193, 14, "minecraft:spruce_door[half=upper,facing=north,open=false,hinge=left,powered=true]"},
        // rails
        {66, 2, "minecraft:rail[shape=ascending_east]"},
        {66, 7, "minecraft:rail[shape=south_west]"},
        {66, 8, "minecraft:rail[shape=north_west]"},
        {66, 9, "minecraft:rail[shape=north_east]"},
        {66, 12, "minecraft:rail[shape=north_south]"},
        // levers: on a ceiling or floor they point along x (west) or z (north)
        {69, 0, "minecraft:lever[facing=west,powered=false,face=ceiling]"},
        {69, 8, "minecraft:lever[facing=west,powered=true,face=ceiling]"},
        {69, 3, "minecraft:lever[facing=south,powered=false,face=wall]"},
        {69, 5, "minecraft:lever[facing=north,powered=false,face=floor]"},
        {69, 6, "minecraft:lever[facing=west,powered=false,face=floor]"},
        {69, 15, "minecraft:lever[facing=north,powered=true,face=ceiling]"},
        // buttons
        {77, 0, "minecraft:stone_button[facing=north,powered=false,face=ceiling]"},
        {77, 5, "minecraft:stone_button[facing=north,powered=false,face=floor]"},
        {143, 10, "minecraft:oak_button[facing=west,powered=true,face=wall]"},
        // fences, bars, panes, walls: connections are the neighbours' business
        {85, 5, "minecraft:oak_fence"},
        {101, 15, "minecraft:iron_bars"},
        {160, 10, "minecraft:purple_stained_glass_pane"},
        {139, 7, "minecraft:cobblestone_wall"},
        // vines: one bit per side
        {106, 1, "minecraft:vine[north=false,east=false,south=true,west=false]"},
        {106, 12, "minecraft:vine[north=true,east=true,south=false,west=false]"},
        // pumpkins have a face; melons and flower pots have no properties
        {86, 0, "minecraft:carved_pumpkin[facing=south]"},
        {86, 3, "minecraft:carved_pumpkin[facing=east]"},
        {91, 1, "minecraft:jack_o_lantern[facing=west]"},
        {90, 2, "minecraft:nether_portal[axis=z]"},
        {90, 0, "minecraft:nether_portal"},
        {103, 3, "minecraft:melon"},
        {140, 5, "minecraft:flower_pot"},
        // end portal frames
        {120, 4, "minecraft:end_portal_frame[facing=south,eye=true]"},
        {120, 3, "minecraft:end_portal_frame[facing=east,eye=false]"},
        // mushroom blocks: which faces show the cap; 10 and 15 the stems, 11 to 13
        // all pores
        {99, 0, "minecraft:brown_mushroom_block[north=false,east=false,south=false,west=false,up=false,down=false]"},
        {99, 1, "minecraft:brown_mushroom_block[north=true,east=false,south=false,west=true,up=true,down=false]"},
        {100, 9, "minecraft:red_mushroom_block[north=false,east=true,south=true,west=false,up=true,down=false]"},
        {100, 10, "minecraft:mushroom_stem[north=true,east=true,south=true,west=true,up=false,down=false]"},
        {99, 14, "minecraft:brown_mushroom_block[north=true,east=true,south=true,west=true,up=true,down=true]"},
        {99, 15, "minecraft:mushroom_stem[north=true,east=true,south=true,west=true,up=true,down=true]"},
        {99, 12, "minecraft:brown_mushroom_block[north=false,east=false,south=false,west=false,up=false,down=false]"},
        {100, 11, "minecraft:red_mushroom_block[north=false,east=false,south=false,west=false,up=false,down=false]"},
        // brewing stands and cauldrons
        {117, 5, "minecraft:brewing_stand[has_bottle_0=true,has_bottle_1=false,has_bottle_2=true]"},
        {118, 0, "minecraft:cauldron"},
        {118, 3, "minecraft:water_cauldron[level=3]"},
        {118, 4, "minecraft:cauldron"},
        // cocoa: the facing in the low bits in the horizontal order, the age in
        // the high ones
        {127, 0, "minecraft:cocoa[facing=south,age=0]"},
        {127, 9, "minecraft:cocoa[facing=west,age=2]"},
        {127, 6, "minecraft:cocoa[facing=north,age=1]"},
        {127, 11, "minecraft:cocoa[facing=east,age=2]"},
        {127, 12, "minecraft:cocoa"},
        // tripwire and its hooks
        {131, 14, "minecraft:tripwire_hook[facing=north,attached=true,powered=true]"},
        {132, 13, "minecraft:tripwire[powered=true,attached=true,disarmed=true]"},
        // command blocks: six facings, bit 3 conditional
        {137, 3, "minecraft:command_block[facing=south,conditional=false]"},
        {211, 12, "minecraft:chain_command_block[facing=west,conditional=true]"},
        {210, 6, "minecraft:repeating_command_block"},
        // skulls: 1 on the floor, 2 to 5 on a wall
        {144, 1, "minecraft:skeleton_skull"},
        {144, 4, "minecraft:skeleton_wall_skull[facing=west]"},
        {144, 0, "minecraft:skeleton_skull"},
        // pillars: the axis in the high bits
        {170, 4, "minecraft:hay_block[axis=x]"},
        {216, 8, "minecraft:bone_block[axis=z]"},
        {202, 0, "minecraft:purpur_pillar[axis=y]"},
        {202, 12, "minecraft:purpur_pillar"},
        // tall plants: the upper half keeps no variant
        {175, 4, "minecraft:rose_bush[half=lower]"},
        {175, 12, "minecraft:sunflower[half=upper]"},
        // end rods, observers, shulker boxes: six facings; the purple box is the
        // undyed one
        {198, 0, "minecraft:end_rod[facing=down]"},
        {198, 2, "minecraft:end_rod[facing=north]"},
        {198, 5, "minecraft:end_rod[facing=east]"},
        {218, 8, "minecraft:observer[facing=down,powered=true]"},
        {218, 1, "minecraft:observer[facing=up,powered=false]"},
        {218, 12, "minecraft:observer[facing=west,powered=true]"},
        {218, 6, "minecraft:observer"},
        {233, 5, "minecraft:red_shulker_box[facing=east]"},
        {219, 6, "minecraft:white_shulker_box"},
        {229, 0, "minecraft:shulker_box[facing=down]"},
        {229, 3, "minecraft:shulker_box[facing=south]"},
        {229, 6, "minecraft:purple_shulker_box"},
        // glazed terracotta
        {250, 3, "minecraft:black_glazed_terracotta[facing=east]"},
        {235, 4, "minecraft:white_glazed_terracotta"},
        // jukeboxes: 1 holds a record; structure blocks: the mode
        {84, 0, "minecraft:jukebox[has_record=false]"},
        {84, 1, "minecraft:jukebox[has_record=true]"},
        {84, 2, "minecraft:jukebox"},
        {255, 0, "minecraft:structure_block[mode=save]"},
        {255, 1, "minecraft:structure_block[mode=load]"},
        {255, 2, "minecraft:structure_block[mode=corner]"},
        {255, 3, "minecraft:structure_block[mode=data]"},
        {255, 4, "minecraft:structure_block"},
        // cake
        {92, 6, "minecraft:cake[bites=6]"},
        {92, 7, "minecraft:cake[bites=0]"},
        // crops
        {141, 5, "minecraft:carrots[age=5]"},
        {142, 7, "minecraft:potatoes[age=7]"},
        // anvils: the facing in the low bits, the damage in the high bits
        {145, 4, "minecraft:chipped_anvil[facing=south]"},
        {145, 9, "minecraft:damaged_anvil[facing=west]"},
        {145, 1, "minecraft:anvil[facing=west]"},
        {145, 2, "minecraft:anvil[facing=north]"},
        {145, 13, "minecraft:anvil"},
        // quartz pillars along x and z
        {155, 3, "minecraft:quartz_pillar[axis=x]"},
        {155, 4, "minecraft:quartz_pillar[axis=z]"},
        {155, 2, "minecraft:quartz_pillar"},
        {155, 7, "minecraft:quartz_block"},
        // trapdoors: bit 2 open, bit 3 the upper half
        {96, 4, "minecraft:oak_trapdoor[facing=north,half=bottom,open=true]"},
        {96, 8, "minecraft:oak_trapdoor[facing=north,half=top,open=false]"},
        {96, 13, "minecraft:oak_trapdoor[facing=south,half=top,open=true]"},
        {167, 10, "minecraft:iron_trapdoor[facing=west,half=top,open=false]"},
        // fence gates: no half; bit 2 open, bit 3 powered
        {107, 4, "minecraft:oak_fence_gate[facing=south,open=true,powered=false]"},
        {107, 8, "minecraft:oak_fence_gate[facing=south,open=false,powered=true]"},
        {107, 2, "minecraft:oak_fence_gate[facing=north,open=false,powered=false]"},
        {183, 6, "minecraft:spruce_fence_gate[facing=north,open=true,powered=false]"},
        {187, 9, "minecraft:acacia_fence_gate[facing=west,open=false,powered=true]"},
        // comparators: bit 2 subtracts, bit 3 is powered, whichever the id
        {149, 9, "minecraft:comparator[facing=west,mode=compare,powered=true]"},
        {149, 4, "minecraft:comparator[facing=south,mode=subtract,powered=false]"},
        {150, 2, "minecraft:comparator[facing=north,mode=compare,powered=false]"},
        {150, 15, "minecraft:comparator[facing=east,mode=subtract,powered=true]"},
        // hopper
        {154, 10, "minecraft:hopper[facing=north,enabled=false]"},
        {154, 0, "minecraft:hopper[facing=down,enabled=true]"},
        {154, 5, "minecraft:hopper[facing=east,enabled=true]"},
        // everything else: the plain name, no properties
        {2, 1, "minecraft:grass_block"},
        {35, 14, "minecraft:white_wool"},
        // repeaters: the facing in the low bits, the delay in the high bits
        {93, 5, "minecraft:repeater[facing=west,delay=2,powered=false]"},
        {94, 15, "minecraft:repeater[facing=east,delay=4,powered=true]"},
        {36, 0, std::nullopt},
        {36, 9, std::nullopt},
        {256, 3, std::nullopt},
        {356, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got =
            li::convert_legacy_data_to_modern_properties(c.id, static_cast<std::uint8_t>(c.data));
        const std::optional<std::string> text =
            got ? std::optional<std::string>(ordered_text(*got)) : std::nullopt;
        EXPECT_EQ(text, c.expected) << c.id << ":" << c.data;
    }
}
