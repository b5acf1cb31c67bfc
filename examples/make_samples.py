"""Writes the bundled sample schematics in samples/.

The same small house in each format that quarrix reads, each built here
without quarrix: house.qrx with a small QRX encoder; house.schem (Sponge
version 3), house.nbt (Mojang structure) and house.schematic (MCEdit, which
quarrix only reads) with a small NBT writer. Run: python examples/make_samples.py
"""
import gzip
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
W, H, L = 9, 6, 7  # x, y, z


def house_state(x, y, z):
    """Block-state text at a position, or None for air."""
    edge_x, edge_z = x in (0, W - 1), z in (0, L - 1)
    if y == 0:
        return "minecraft:cobblestone"
    if y == H - 1:
        return "minecraft:oak_slab[type=bottom,waterlogged=false]"
    if edge_x and edge_z:
        return "minecraft:oak_log[axis=y]"
    if edge_x or edge_z:
        if z == 0 and x == W // 2 and y in (1, 2):
            return None  # the doorway
        if y == 2 and (x in (2, W - 3) or z == L // 2):
            return "minecraft:glass_pane[east=false,north=false,south=false,waterlogged=false,west=false]"
        return "minecraft:oak_planks"
    if (x, y, z) == (1, 1, L - 2):
        return "minecraft:crafting_table"
    return None


# --- QRX -------------------------------------------------------------------

def varint(value):
    value &= 0xFFFFFFFF
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | 0x80 if value else byte)
        if not value:
            return bytes(out)


def qrx(states_xyz):
    out = bytearray(bytes.fromhex("C2A8ADC2A5AA14")) + varint(1)
    for v in (0, 0, 0, W - 1, H - 1, L - 1):
        out += varint(v)
    out.append(0)  # axis order XYZ: x outermost, z fastest
    keys = {}
    i = 0
    while i < len(states_xyz):
        text = states_xyz[i] or "minecraft:air"
        run = 1
        while i + run < len(states_xyz) and (states_xyz[i + run] or "minecraft:air") == text:
            run += 1
        if text not in keys:
            keys[text] = 2 * len(keys) + 2
            data = text.encode()
            out += varint(0) + varint(0) + varint(len(data)) + data
        out += varint(keys[text]) if run == 1 else varint(keys[text] + 1) + varint(run)
        i += run
    return gzip.compress(bytes(out), mtime=0)


# --- NBT -------------------------------------------------------------------
# A tag is written as its type byte, its name and its payload; the payloads
# below are built bottom-up.

def nbt_name(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def tag(kind, name, payload):
    return bytes([kind]) + nbt_name(name) + payload


def short(name, value):
    return tag(2, name, struct.pack(">h", value))


def int_(name, value):
    return tag(3, name, struct.pack(">i", value))


def byte_array(name, data):
    return tag(7, name, struct.pack(">i", len(data)) + bytes(data))


def string(name, text):
    return tag(8, name, nbt_name(text))


def int_list(name, values):
    return tag(9, name, b"\x03" + struct.pack(">i", len(values)) + b"".join(struct.pack(">i", v) for v in values))


def compound_list(name, bodies):
    return tag(9, name, b"\x0a" + struct.pack(">i", len(bodies)) + b"".join(b + b"\x00" for b in bodies))


def compound(name, *members):
    return tag(10, name, b"".join(members) + b"\x00")


def nbt_file(root):
    return gzip.compress(root, mtime=0)


def split_state(text):
    """("minecraft:oak_log", [("axis", "y")]) from "minecraft:oak_log[axis=y]"."""
    if "[" not in text:
        return text, []
    name, rest = text[:-1].split("[", 1)
    return name, [tuple(pair.split("=", 1)) for pair in rest.split(",")]


def states_yzx():
    """Block-state texts (air included) in Sponge and MCEdit storage order."""
    return [house_state(x, y, z) or "minecraft:air" for y in range(H) for z in range(L) for x in range(W)]


# --- Sponge (version 3) ------------------------------------------------------

def sponge():
    palette = {}
    data = bytearray()
    for text in states_yzx():
        data += varint(palette.setdefault(text, len(palette)))
    blocks = compound("Blocks", compound("Palette", *(int_(t, i) for t, i in palette.items())),
                      byte_array("Data", data))
    schematic = compound("Schematic", int_("Version", 3), int_("DataVersion", 3129),
                         short("Width", W), short("Height", H), short("Length", L), blocks)
    return nbt_file(compound("", schematic))


# --- Mojang structure --------------------------------------------------------

def mojang():
    palette, blocks = {}, []
    for x in range(W):
        for y in range(H):
            for z in range(L):
                text = house_state(x, y, z)
                if text is not None:
                    index = palette.setdefault(text, len(palette))
                    blocks.append(int_list("pos", [x, y, z]) + int_("state", index))
    entries = []
    for text in palette:
        name, props = split_state(text)
        entry = string("Name", name)
        if props:
            entry += compound("Properties", *(string(k, v) for k, v in props))
        entries.append(entry)
    root = compound("", int_list("size", [W, H, L]), compound_list("palette", entries),
                    compound_list("blocks", blocks), compound_list("entities", []),
                    int_("DataVersion", 3465))
    return nbt_file(root)


# --- MCEdit ----------------------------------------------------------------

LEGACY = {"minecraft:cobblestone": 4, "minecraft:oak_planks": 5, "minecraft:oak_log[axis=y]": 17,
          "minecraft:crafting_table": 58}


def mcedit():
    ids = [LEGACY.get(text, 0) for text in states_yzx()]
    n = len(ids)
    return nbt_file(compound("Schematic", short("Width", W), short("Height", H), short("Length", L),
                             string("Materials", "Alpha"), byte_array("Blocks", ids),
                             byte_array("Data", bytes(n))))


def main():
    states = [house_state(x, y, z) for x in range(W) for y in range(H) for z in range(L)]
    os.makedirs(os.path.join(HERE, "samples"), exist_ok=True)
    samples = (("house.qrx", qrx(states)), ("house.schem", sponge()), ("house.nbt", mojang()),
               ("house.schematic", mcedit()))
    for name, data in samples:
        with open(os.path.join(HERE, "samples", name), "wb") as f:
            f.write(data)
        print(f"wrote samples/{name} ({len(data)} bytes)")


if __name__ == "__main__":
    main()
