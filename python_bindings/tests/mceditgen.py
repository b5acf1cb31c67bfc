"""A tiny NBT writer, just enough for MCEdit schematic fixtures."""
import gzip
import struct


def _name(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def mcedit_file(width, height, length, ids, data=None):
    """`ids` (and `data`) hold one value per position, x fastest, then z,
    then y, as MCEdit stores them."""
    n = width * height * length
    assert len(ids) == n
    data = data or [0] * n
    body = bytearray()
    for key, value in (("Width", width), ("Height", height), ("Length", length)):
        body += b"\x02" + _name(key) + struct.pack(">h", value)
    body += b"\x08" + _name("Materials") + _name("Alpha")
    for key, values in (("Blocks", ids), ("Data", data)):
        body += b"\x07" + _name(key) + struct.pack(">i", n) + bytes(v & 0xFF for v in values)
    root = b"\x0a" + _name("Schematic") + bytes(body) + b"\x00"
    return gzip.compress(root)
