"""Every legacy (id, data) pair that the game wrote, read through the MCEdit
reader, against the game's own state: as PyMCTranslate translates it from
Java 1.12.2 to 1.21.4, but where that translation is not the game's (GAME).
The same name and every property, but for what the data value cannot carry
(EXCEPTIONS). A property the module leaves out must be at the game's default.
That package is a test-time oracle only: without it the tests skip; installed,
it must answer for as many pairs as the game wrote."""
import importlib.metadata
import logging
import os

import pytest

import mceditgen
import quarrix
from conftest import samples_dir

try:
    importlib.metadata.version("PyMCTranslate")
except importlib.metadata.PackageNotFoundError:
    pytest.skip("the oracle, PyMCTranslate, is not installed", allow_module_level=True)
# Installed, an oracle that does not import is a fault, not a reason to skip.
import PyMCTranslate  # noqa: E402
import amulet_nbt  # noqa: E402  (the oracle's own NBT library)

# The 1.12.2 game writes 1,673 (id, data) pairs besides air: the data values
# of all its states, which the full-blocks sample holds once each.
GAME_PAIRS = 1673
FULL_BLOCKS = os.path.join(samples_dir() or "", "mcedit", "mc_schem_fullblocks_1_12_2.schematic")

SIDES = ("north", "east", "south", "west")
STAIRS = (53, 67, 108, 109, 114, 128, 134, 135, 136, 156, 163, 164, 180, 203)
GATES = (107, 183, 184, 185, 186, 187)
FENCES = (85, 113, 188, 189, 190, 191, 192)

# What the data value does not hold: identifiers, the properties not
# compared, the name the module gives in place of the oracle's (or None), why.
EXCEPTIONS = [
    # The game derives these from the neighbours.
    (FENCES + (101, 102, 160), SIDES, None, "fence, bar and pane sides"),
    ((139,), SIDES + ("up",), None, "wall sides"),
    ((55,), SIDES, None, "redstone wire sides"),
    ((51,), SIDES + ("up",), None, "fire sides"),
    ((106,), ("up",), None, "vine under a block"),
    ((199,), SIDES + ("up", "down"), None, "chorus plant"),
    ((2, 3, 110), ("snowy",), None, "snow above"),
    (STAIRS, ("shape",), None, "stair shape"),
    (GATES, ("in_wall",), None, "gate in a wall"),
    ((54, 146), ("type",), None, "chest halves"),
    ((93, 94), ("locked",), None, "repeater locked"),
    ((25,), ("instrument",), None, "note-block instrument"),
    # The game keeps these in a block entity; the module gives the default.
    # Skull types are kept there too, but the oracle gives the skeleton's as
    # the module does, so skulls are compared in full.
    ((140,), (), "minecraft:flower_pot", "flower-pot contents"),
    ((26,), (), "minecraft:red_bed", "bed colour"),
    ((176,), (), "minecraft:white_banner", "banner colour"),
    ((177,), (), "minecraft:white_wall_banner", "banner colour"),
]
# A moving piston is a block entity's placeholder: the module gives nothing.
NOTHING = {36}
# The oracle reads bit 3 of a hopper the other way round: a placed hopper has
# data 0 and moves items, one powered sets bit 3 and stops.
REVERSED = {(154, "enabled"): {"true": "false", "false": "true"}}

SIX_FACINGS = ("down", "up", "north", "south", "west", "east")
HORIZONTAL = ("south", "west", "north", "east")
FACES = ("north", "east", "south", "west", "up", "down")


def flag(value):
    return "true" if value else "false"


# Where the oracle's state is not the game's, or it has none, the game's own
# (its flattening of 1.12 blocks and its later renames); it takes precedence.
GAME = {
    **{(218, d): ("minecraft:observer", {"facing": SIX_FACINGS[d & 7], "powered": flag(d & 8)})
       for d in (0, 1, 8, 9)},
    **{(198, d): ("minecraft:end_rod", {"facing": SIX_FACINGS[d]}) for d in (2, 3, 4, 5)},
    **{(127, d): ("minecraft:cocoa", {"facing": HORIZONTAL[d & 3], "age": str(d >> 2)})
       for d in (0, 1, 2, 4, 5, 6, 8, 9, 10)},
    # The seamless double slabs, like 43:8 and 43:9.
    (43, 15): ("minecraft:smooth_quartz", {}),
    (181, 8): ("minecraft:smooth_red_sandstone", {}),
    # The 1.12 purple box was the undyed look.
    **{(229, d): ("minecraft:shulker_box", {"facing": SIX_FACINGS[d]}) for d in range(6)},
    (84, 1): ("minecraft:jukebox", {"has_record": "true"}),
    **{(255, d): ("minecraft:structure_block", {"mode": mode})
       for d, mode in enumerate(("save", "load", "corner", "data"))},
    # Values the 1.12 game did not set, but its table lists.
    **{(i, d): (name, dict.fromkeys(FACES, "false"))
       for i, name in ((99, "minecraft:brown_mushroom_block"), (100, "minecraft:red_mushroom_block"))
       for d in (11, 12, 13)},
}
# Skulls facing down, which the game never placed, or with the no-drop bit,
# which it set only while one was broken: the oracle has no state for them,
# nor has GAME.
UNJUDGED = {(144, d) for d in (0, 8, 9, 10, 11, 12, 13)}

UNCOMPARED = {}
OWN_NAMES = {}
for _ids, _keys, _name, _why in EXCEPTIONS:
    for _id in _ids:
        UNCOMPARED.setdefault(_id, set()).update(_keys)
        if _name:
            OWN_NAMES[_id] = _name


def read_states():
    """Every (id, data) for ids 1..255 read back through the MCEdit reader:
    data along x, id - 1 along z."""
    ids = [z + 1 for z in range(255) for _ in range(16)]
    data = [x for _ in range(255) for x in range(16)]
    states = {}
    with quarrix.open(mceditgen.mcedit_file(16, 1, 255, ids, data)) as reader:
        for block in reader.read_full():
            p, s = block.position(), block.state()
            states[(p.z() + 1, p.x())] = (s.name(), dict(s.properties()))
    return states


class Game:
    def __init__(self):
        # It logs each pair it has no state for.
        logging.getLogger("PyMCTranslate").setLevel(logging.CRITICAL)
        manager = PyMCTranslate.new_translation_manager()
        self.old = manager.get_version("java", (1, 12, 2))
        self.new = manager.get_version("java", (1, 21, 4))

    def state(self, block_id, data):
        """The game's (name, properties), or None where neither GAME nor the
        oracle has a state for the data value (bits the game never writes)."""
        if (block_id, data) in GAME:
            return GAME[block_id, data]
        block = self.old.block.ints_to_block(block_id, data)
        universal, _, _ = self.old.block.to_universal(block)
        state, _, _ = self.new.block.from_universal(universal)
        properties = {k: str(v.py_data) for k, v in getattr(state, "properties", {}).items()}
        if not hasattr(state, "namespaced_name") or "block_data" in properties:
            return None
        return state.namespaced_name, properties

    def defaults(self, name):
        namespace, base = name.split(":", 1)
        block = self.new.block.get_specification(namespace, base)
        return {k: str(v.py_data) for k, v in block.default_properties.items()}


def mismatches(game, block_id, theirs, ours):
    if ours is None:
        return [] if block_id in NOTHING else ["read as air"]
    if block_id in NOTHING:
        return [f"{ours[0]}: the module gives nothing here"]
    (name, properties), (their_name, their_properties) = ours, theirs
    skip = UNCOMPARED.get(block_id, set())
    out = []
    if name != their_name and name != OWN_NAMES.get(block_id):
        out.append(f"named {name}, the game's is {their_name}")
    for key, value in properties.items():
        if key not in their_properties:
            out.append(f"{key}={value}: {their_name} has no {key}")
    defaults = game.defaults(their_name)
    for key, want in their_properties.items():
        if key in skip:
            continue
        want = REVERSED.get((block_id, key), {}).get(want, want)
        got = properties.get(key)
        if got is None and want != defaults.get(key):
            out.append(f"{key} left out, the game's is {want}")
        elif got is not None and got != want:
            out.append(f"{key}={got}, the game's is {want}")
    return out


def judge(game, pairs, states):
    """The pairs compared and the faults found: `states` maps (id, data) to
    the module's (name, properties), a pair it does not return is missing."""
    faults = []
    compared = set()
    for block_id, data in sorted(pairs):
        theirs = game.state(block_id, data)
        if theirs is None:
            continue
        compared.add((block_id, data))
        ours = states.get((block_id, data))
        faults += [f"{block_id}:{data} {ours[0] if ours else 'air'}: {m}"
                   for m in mismatches(game, block_id, theirs, ours)]
    return compared, faults


@pytest.fixture(scope="module")
def game():
    return Game()


def test_states_are_the_games(game):
    pairs = [(block_id, data) for block_id in range(1, 256) for data in range(16)]
    compared, faults = judge(game, pairs, read_states())
    assert len(compared) >= GAME_PAIRS, (
        f"{len(compared)} pairs compared, fewer than the {GAME_PAIRS} the game wrote: "
        f"the oracle, PyMCTranslate {PyMCTranslate.__version__}, answers for too few")
    # Data 0, the table's exact keys and GAME's pairs are among them.
    assert {(53, 0), (86, 0), (145, 1), (43, 2), (154, 8)} | set(GAME) <= compared
    assert not faults, f"{len(faults)} faults:\n" + "\n".join(faults)


def read_sample(path):
    """(id, data) of each pair of an MCEdit file without "AddBlocks" or
    "BlockIds", and the module's (name, properties) of each pair it returns."""
    root = amulet_nbt.load(path).compound
    width, length = int(root["Width"].py_int), int(root["Length"].py_int)
    ids = root["Blocks"].np_array.astype("uint8").tolist()
    data = (root["Data"].np_array.astype("uint8") & 15).tolist()
    states = {}
    with quarrix.open(path) as reader:
        for block in reader.read_full():
            p, s = block.position(), block.state()
            i = (p.y() * length + p.z()) * width + p.x()
            states.setdefault((ids[i], data[i]), (s.name(), dict(s.properties())))
    return set(zip(ids, data)) - {(0, 0)}, states


@pytest.mark.skipif(not os.path.exists(FULL_BLOCKS), reason="no samples")
def test_every_state_of_the_game_in_a_real_file(game):
    pairs, states = read_sample(FULL_BLOCKS)
    assert len(pairs) == GAME_PAIRS
    compared, faults = judge(game, pairs, states)
    assert pairs - compared == UNJUDGED
    assert not faults, f"{len(faults)} faults:\n" + "\n".join(faults)
