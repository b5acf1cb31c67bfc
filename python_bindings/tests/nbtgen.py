"""Small Sponge and Mojang structure encoders for test fixtures, independent of
the module's writers."""
import gzip
import struct

import qrxgen


def string(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data


def tag(kind, name, payload):
    return bytes([kind]) + string(name) + payload


def compound(entries):
    return b"".join(entries) + b"\x00"


def int_list(values):
    return b"\x03" + struct.pack(">i", len(values)) + b"".join(struct.pack(">i", v) for v in values)


def root(entries):
    return gzip.compress(b"\x0a" + string("") + compound(entries))


def mojang_file(size, palette, blocks):
    """`palette`: (name, [(key, value), ...]); `blocks`: ((x, y, z), index)."""
    entries = []
    for name, props in palette:
        members = [tag(8, "Name", string(name))]
        if props:
            members.append(tag(10, "Properties", compound(tag(8, k, string(v)) for k, v in props)))
        entries.append(compound(members))
    items = [compound([tag(9, "pos", int_list(list(p))), tag(3, "state", struct.pack(">i", i))])
             for p, i in blocks]
    blocks_list = b"\x0a" + struct.pack(">i", len(items)) + b"".join(items) if items else b"\x00" + bytes(4)
    return root([
        tag(3, "DataVersion", struct.pack(">i", 3465)),
        tag(9, "size", int_list(list(size))),
        tag(9, "palette", b"\x0a" + struct.pack(">i", len(entries)) + b"".join(entries)),
        tag(9, "blocks", blocks_list),
    ])


def sponge_file(size, palette, numbers, version=3):
    """`palette`: {text: number}; `numbers`: the block data's entries, in YZX
    order. Version 3 nests the tags in "Schematic" and "Blocks"; earlier
    versions keep them flat in the root."""
    width, height, length = size
    keys = compound(tag(3, k, struct.pack(">i", n)) for k, n in palette.items())
    data = b"".join(qrxgen.varint(n) for n in numbers)
    array = struct.pack(">i", len(data)) + data
    sizes = [tag(2, "Width", struct.pack(">h", width)), tag(2, "Height", struct.pack(">h", height)),
             tag(2, "Length", struct.pack(">h", length)), tag(3, "Version", struct.pack(">i", version))]
    if version >= 3:
        blocks = tag(10, "Blocks", compound([tag(10, "Palette", keys), tag(7, "Data", array)]))
        return root([tag(10, "Schematic", compound(sizes + [blocks]))])
    return root(sizes + [tag(10, "Palette", keys), tag(7, "BlockData", array)])


def typed(value, fmt):
    """Bytes or a path whose format is named, so that detection is not involved."""
    class Named(type(value)):
        type = fmt.upper()
    return Named(value)
