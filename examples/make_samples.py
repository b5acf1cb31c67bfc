"""Writes the bundled sample schematics in samples/.

house.qrx is built here with a small QRX encoder; house.schematic is an MCEdit
schematic built with a small NBT writer (MCEdit is read-only in quarrix, so
nothing else could produce it). Run: python examples/make_samples.py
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


# --- MCEdit ----------------------------------------------------------------

LEGACY = {"minecraft:cobblestone": 4, "minecraft:oak_planks": 5, "minecraft:oak_log[axis=y]": 17,
          "minecraft:crafting_table": 58}


def nbt_name(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def mcedit():
    ids = []
    for y in range(H):
        for z in range(L):
            for x in range(W):
                ids.append(LEGACY.get(house_state(x, y, z), 0))
    n = len(ids)
    body = bytearray()
    for key, value in (("Width", W), ("Height", H), ("Length", L)):
        body += b"\x02" + nbt_name(key) + struct.pack(">h", value)
    body += b"\x08" + nbt_name("Materials") + nbt_name("Alpha")
    body += b"\x07" + nbt_name("Blocks") + struct.pack(">i", n) + bytes(ids)
    body += b"\x07" + nbt_name("Data") + struct.pack(">i", n) + bytes(n)
    return gzip.compress(b"\x0a" + nbt_name("Schematic") + bytes(body) + b"\x00", mtime=0)


def main():
    states = [house_state(x, y, z) for x in range(W) for y in range(H) for z in range(L)]
    os.makedirs(os.path.join(HERE, "samples"), exist_ok=True)
    for name, data in (("house.qrx", qrx(states)), ("house.schematic", mcedit())):
        with open(os.path.join(HERE, "samples", name), "wb") as f:
            f.write(data)
        print(f"wrote samples/{name} ({len(data)} bytes)")


if __name__ == "__main__":
    main()
