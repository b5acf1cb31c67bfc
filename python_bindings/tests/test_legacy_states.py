"""Legacy block ids that the table does not name exactly go through the
data-value rules; the states they give are checked against the game's own,
as PyMCTranslate translates each (id, data) from Java 1.12.2 to 1.13.2. That
package is a test-time oracle only; without it the test skips."""
import json
import logging
import pathlib

import pytest

import mceditgen
import quarrix

PyMCTranslate = pytest.importorskip("PyMCTranslate")

TABLE = pathlib.Path(__file__).resolve().parents[2] / "core" / "src" / "stream" / "legacy_table.inc"

# Names the game gave these blocks after 1.13.2: the module uses today's.
LATER_NAMES = {
    "minecraft:sign": "minecraft:oak_sign",
    "minecraft:wall_sign": "minecraft:oak_wall_sign",
    "minecraft:stone_slab": "minecraft:smooth_stone_slab",
    "minecraft:grass": "minecraft:short_grass",
    "minecraft:grass_path": "minecraft:dirt_path",
}

# Pairs the rules name otherwise than the game, each group with its reason.
OTHER_NAMES = {
    # The table reads a double slab as the full block of its material.
    **{(43, d): "full block" for d in (10, 11, 12, 13, 14, 15)},
    # The table names the petrified oak slab as the oak slab.
    **{(44, d): "oak slab" for d in (10,)},
    # Old files kept a pot's plant in the data value; the rules keep the pot.
    **{(140, d): "empty pot" for d in range(1, 14)},
    # Not named by the rules: stems of mushroom blocks, wall skulls.
    **{(i, d): "mushroom stem" for i in (99, 100) for d in (10, 15)},
    **{(144, d): "wall skull" for d in (2, 3, 4, 5)},
    # The seamless red sandstone slab is smooth red sandstone; 1.13.2 has no
    # slab of it, and the oracle falls back to the stone slab.
    (181, 8): "smooth red sandstone",
}

# The oracle reads bit 3 of a hopper the other way round: the game's hopper
# is disabled while that bit is set (a hopper placed as usual has data 0 and
# moves items). There only the value's validity is checked.
ORACLE_FAULTS = {(154, "enabled")}


def exact_keys():
    text = TABLE.read_text()
    return set(json.loads(text[text.index("{"):text.rindex("}") + 1]))


def read_rule_states():
    """Every (id, data) for ids 1..255 read back through the MCEdit reader:
    data along x, id - 1 along z."""
    ids = [z + 1 for z in range(255) for _ in range(16)]
    data = [x for _ in range(255) for x in range(16)]
    states = {}
    with quarrix.open(mceditgen.mcedit_file(16, 1, 255, ids, data)) as reader:
        for block in reader.read_full():
            p, s = block.position(), block.state()
            states[(p.z() + 1, p.x())] = (s.name(), dict(s.properties()))
    keys = exact_keys()
    return {pair: state for pair, state in states.items()
            if (str(pair[0]) if pair[1] == 0 else f"{pair[0]}:{pair[1]}") not in keys}


class Game:
    def __init__(self):
        # It logs each pair it has no state for.
        logging.getLogger("PyMCTranslate").setLevel(logging.CRITICAL)
        manager = PyMCTranslate.new_translation_manager()
        self.old = manager.get_version("java", (1, 12, 2))
        self.new = manager.get_version("java", (1, 13, 2))
        self.air = self.old.block.ints_to_block(0, 0)

    def state(self, block_id, data, alone=False):
        """The game's (name, properties), or None where it has no state for
        the data value (bits the game never writes)."""
        block = self.old.block.ints_to_block(block_id, data)
        around = (lambda _offset: (self.air, None)) if alone else None
        universal, _, _ = self.old.block.to_universal(block, get_block_callback=around)
        state, _, _ = self.new.block.from_universal(universal)
        properties = {k: str(v.py_data) for k, v in getattr(state, "properties", {}).items()}
        if not hasattr(state, "namespaced_name") or "block_data" in properties:
            return None
        return state.namespaced_name, properties

    def block_values(self, name):
        """Valid values and defaults of a 1.13.2 block, or None."""
        namespace, base = name.split(":", 1)
        if base not in self.new.block.base_names(namespace):
            return None
        block = self.new.block.get_specification(namespace, base)
        valid = {k: {str(v.py_data) for v in vs} for k, vs in block.valid_properties.items()}
        defaults = {k: str(v.py_data) for k, v in block.default_properties.items()}
        return valid, defaults


EARLIER_NAMES = {today: then for then, today in LATER_NAMES.items()}


def mismatches(game, pair, ours):
    block_id, data = pair
    name, properties = ours
    theirs = game.state(block_id, data)
    if theirs is None:
        # Data the game never writes: the state must still be one the game has.
        values = game.block_values(EARLIER_NAMES.get(name, name))
        if values is None:
            return [f"{name} is no block of the game"]
        valid, _ = values
        return [f"{k}={v} is no state of {name}" for k, v in properties.items()
                if v not in valid.get(k, ())]
    out = []
    their_name, their_properties = theirs
    if LATER_NAMES.get(their_name, their_name) != name and pair not in OTHER_NAMES:
        out.append(f"named {name}, the game's is {their_name}")
    valid, defaults = game.block_values(their_name)
    # What the game takes from the neighbours (fence connections, wire sides)
    # the data value cannot carry; asked without neighbours the oracle fills it
    # in its own way, so there the game's default is expected.
    alone = game.state(block_id, data, alone=True)[1]
    for key, value in properties.items():
        if key not in valid:
            out.append(f"{key}={value}: {their_name} has no {key}")
        elif value not in valid[key]:
            out.append(f"{key}={value}: no value of {their_name}")
        elif (block_id, key) in ORACLE_FAULTS:
            continue
        else:
            want = their_properties[key]
            if alone.get(key) != want:
                want = defaults[key]
            if value != want:
                out.append(f"{key}={value}, the game's is {want}")
    return out


def test_rule_states_are_the_games():
    game = Game()
    states = read_rule_states()
    assert (64, 4) in states and (96, 8) in states and (1, 7) in states
    faults = []
    for pair, ours in sorted(states.items()):
        faults += [f"{pair[0]}:{pair[1]} {ours[0]}: {m}" for m in mismatches(game, pair, ours)]
    assert not faults, "\n".join(faults)
