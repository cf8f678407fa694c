#!/usr/bin/env python3
"""Draws the viewer's two icons and writes them as .ico files.

tqv32.ico: icon group 101, one 32 x 32 icon of 16 colours (message boxes and
           the viewer windows' large icon).
tqv16.ico: icon group 102, one 16 x 16 icon of 256 colours (the viewer
           windows' small icon).

The picture is a framed landscape: a sky, a sun and two hills. The files in
this folder are this script's output; run it again after changing a picture:
    python3 front/win32/make_icons.py front/win32
"""
import math
import struct
import sys
from pathlib import Path

# The 16 standard colours, as (red, green, blue).
VGA16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
TRANSPARENT = None


def landscape(size, colour):
    """Returns size x size entries (top row first): a colour or TRANSPARENT.

    colour(name, t) maps a part of the picture (and for the sky its height
    0..1) to a pixel value."""
    img = []
    edge = max(1, size // 16)
    sun_x, sun_y, sun_r = size * 0.70, size * 0.30, size * 0.13
    for y in range(size):
        row = []
        for x in range(size):
            if x < edge or y < edge or x >= size - edge or y >= size - edge:
                row.append(TRANSPARENT)
                continue
            if x == edge or y == edge or x == size - edge - 1 or y == size - edge - 1:
                row.append(colour("frame", 0))
                continue
            fx, fy = (x + 0.5) / size, (y + 0.5) / size
            far_hill = 0.62 + 0.08 * math.sin(fx * 2 * math.pi + 0.9)
            near_hill = 0.74 + 0.10 * math.cos(fx * 2.2 * math.pi)
            if fy > near_hill:
                row.append(colour("near", 0))
            elif fy > far_hill:
                row.append(colour("far", 0))
            elif math.hypot(x + 0.5 - sun_x, y + 0.5 - sun_y) <= sun_r:
                row.append(colour("sun", 0))
            else:
                row.append(colour("sky", fy / far_hill))
        img.append(row)
    return img


def ico(size, bits, palette, pixels):
    """One-image .ico: directory, BITMAPINFOHEADER (double height), colour
    table, bottom-up XOR rows, bottom-up AND mask rows."""
    assert len(palette) <= 1 << bits
    palette = palette + [(0, 0, 0)] * ((1 << bits) - len(palette))
    xor_stride = (size * bits + 31) // 32 * 4
    and_stride = (size + 31) // 32 * 4
    xor = bytearray()
    mask = bytearray()
    for row in reversed(pixels):
        line = bytearray(xor_stride)
        bits_line = bytearray(and_stride)
        for x, p in enumerate(row):
            index = 0 if p is TRANSPARENT else p
            if p is TRANSPARENT:
                bits_line[x >> 3] |= 0x80 >> (x & 7)
            if bits == 4:
                line[x >> 1] |= index << (4 if x % 2 == 0 else 0)
            else:
                line[x] = index
        xor += line
        mask += bits_line
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + table + bytes(xor) + bytes(mask)
    colour_count = 16 if bits == 4 else 0
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, colour_count, 0, 1, bits, len(image), 6 + 16)
    return directory + entry + image


def icon32():
    fixed = {"frame": 0, "near": 2, "far": 10, "sun": 11}

    def colour(name, t):
        if name == "sky":
            return 12 if t < 0.35 else 14
        return fixed[name]

    return ico(32, 4, VGA16, landscape(32, colour))


def icon16():
    palette = [(0, 0, 0), (0, 110, 20), (60, 190, 60), (255, 220, 0)]
    sky_first = len(palette)
    steps = 32
    for i in range(steps):  # deep blue at the top to pale blue at the horizon
        t = i / (steps - 1)
        palette.append((int(40 + 150 * t), int(80 + 150 * t), int(200 + 55 * t)))
    fixed = {"frame": 0, "near": 1, "far": 2, "sun": 3}

    def colour(name, t):
        if name == "sky":
            return sky_first + min(steps - 1, int(t * steps))
        return fixed[name]

    return ico(16, 8, palette, landscape(16, colour))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out.mkdir(parents=True, exist_ok=True)
    (out / "tqv32.ico").write_bytes(icon32())
    (out / "tqv16.ico").write_bytes(icon16())


if __name__ == "__main__":
    main()
