"""A tiny NBT writer, just enough for MCEdit and flat Sponge schematic
fixtures."""
import gzip
import struct


def _name(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def _sizes(width, height, length, size_tag=0x02):
    fmt = ">h" if size_tag == 0x02 else ">i"
    return b"".join(bytes([size_tag]) + _name(key) + struct.pack(fmt, value)
                    for key, value in (("Width", width), ("Height", height), ("Length", length)))


def mcedit_file(width, height, length, ids, data=None, size_tag=0x02):
    """`ids` (and `data`) hold one value per position, x fastest, then z,
    then y, as MCEdit stores them. `size_tag` 0x03 stores the sizes as Int,
    which MCEdit files never do."""
    n = width * height * length
    assert len(ids) == n
    data = data or [0] * n
    body = bytearray(_sizes(width, height, length, size_tag))
    body += b"\x08" + _name("Materials") + _name("Alpha")
    for key, values in (("Blocks", ids), ("Data", data)):
        body += b"\x07" + _name(key) + struct.pack(">i", n) + bytes(v & 0xFF for v in values)
    root = b"\x0a" + _name("Schematic") + bytes(body) + b"\x00"
    return gzip.compress(root)


def sponge_file(width, height, length, palette, indices):
    """A version 2 (flat) Sponge schematic: `palette` maps state texts to
    indices below 128, `indices` holds one per position in MCEdit's order."""
    assert len(indices) == width * height * length and all(0 <= i < 128 for i in indices)
    body = bytearray(_sizes(width, height, length))
    body += b"\x03" + _name("Version") + struct.pack(">i", 2)
    body += b"\x0a" + _name("Palette")
    for text, index in palette.items():
        body += b"\x03" + _name(text) + struct.pack(">i", index)
    body += b"\x00"
    body += b"\x07" + _name("BlockData") + struct.pack(">i", len(indices)) + bytes(indices)
    root = b"\x0a" + _name("Schematic") + bytes(body) + b"\x00"
    return gzip.compress(root)
