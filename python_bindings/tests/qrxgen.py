"""A small QRX encoder for test fixtures, independent of the module's writer."""
import gzip

MAGIC = bytes.fromhex("C2A8ADC2A5AA14")
ORDERS = {"XYZ": 0, "XZY": 1, "YXZ": 2, "YZX": 3, "ZXY": 4, "ZYX": 5}


def varint(value):
    value &= 0xFFFFFFFF
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def string(text):
    data = text.encode()
    return varint(len(data)) + data


def header(min_corner, size, order="XYZ"):
    out = bytearray(MAGIC) + varint(1)
    for v in min_corner:
        out += varint(v)
    for m, d in zip(min_corner, size):
        out += varint(m + d - 1)
    out.append(ORDERS[order])
    return bytes(out)


def encode(min_corner, size, states, order="XYZ"):
    """Decompressed QRX bytes for `states`, one entry (a state text, or None
    for air) per position of the box in `order`, run-length coded."""
    out = bytearray(header(min_corner, size, order))
    keys = {}
    i = 0
    states = [("minecraft:air" if s is None else s) for s in states]
    while i < len(states):
        text = states[i]
        run = 1
        while i + run < len(states) and states[i + run] == text:
            run += 1
        if text not in keys:
            keys[text] = 2 * len(keys) + 2
            out += varint(0) + varint(0) + string(text)
        key = keys[text]
        out += varint(key) if run == 1 else varint(key + 1) + varint(run)
        i += run
    return bytes(out)


def qrx_file(min_corner, size, states, order="XYZ"):
    return gzip.compress(encode(min_corner, size, states, order))


def positions(min_corner, size, order="XYZ"):
    """The box's positions in `order`, innermost axis fastest."""
    axes = [ord(c) - ord("X") for c in order]
    out = []
    ranges = [range(min_corner[a], min_corner[a] + size[a]) for a in axes]
    for a0 in ranges[0]:
        for a1 in ranges[1]:
            for a2 in ranges[2]:
                p = [0, 0, 0]
                p[axes[0]], p[axes[1]], p[axes[2]] = a0, a1, a2
                out.append(tuple(p))
    return out
