#!/usr/bin/python3
"""Writes the archives the desktop plugins are checked with, and the pixels
each image must show.

    make_archives.py TQV OUTDIR

Every depth the tqv tool reads (BMP files of 1, 4 and 8 bits with palette or
gray ramp, 16-bit 5-5-5, 24 and 32 bits with and without alpha) is packed
with every method that takes it, plus per-channel coding and an archive of
several images. For each image the expected pixels come from the BMP's own
values through the viewer's display rule, not from any decoder:
  - 8 bits or fewer: the colour table entry of each index;
  - 16 bits: the 5-5-5 value, each 5-bit field shifted to the top of its byte
    (bit 15 ignored);
  - 24 and 32 bits: blue, green, red; the fourth byte of 32-bit pixels is
    alpha unless it is 0 in every pixel, which shows the image opaque.

OUTDIR/manifest lists one archive a line: its name, then the expected-pixel
file of each of its images (a text line "WIDTH HEIGHT", then RGBA bytes).
"""
import struct
import subprocess
import sys
from pathlib import Path

METHODS = ["stored", "context", "match", "mode1", "mode2"]
PREDICTIVE = {"mode1", "mode2"}  # predict from neighbours: above 4 bits per pixel only


class Lcg:
    """A small deterministic generator, so the fixtures are the same on every run."""

    def __init__(self, seed):
        self.state = seed

    def next(self, bound):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return (self.state >> 8) % bound


def smooth(x, y, w, h, rnd, top):
    """A gradient with a little noise: something every method codes in earnest."""
    return min(top, ((x * top) // max(1, w - 1) + (y * top) // max(1, h - 1)) // 2 + rnd.next(3))


def bmp(width, height, bits, table, rows):
    """A bottom-up BMP with a BITMAPINFOHEADER; `rows` are packed rows, top first."""
    stride = (width * bits + 31) // 32 * 4
    body = b"".join(r.ljust(stride, b"\0") for r in reversed(rows))
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in table)
    offset = 14 + 40 + len(palette)
    head = struct.pack("<2sIHHI", b"BM", offset + len(body), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(body), 2835, 2835, len(table), 0)
    return head + info + palette + body


def pack_indices(indices, bits):
    out = bytearray((len(indices) * bits + 7) // 8)
    for x, v in enumerate(indices):
        bit = x * bits
        out[bit // 8] |= v << (8 - bits - bit % 8)
    return bytes(out)


def indexed(name, width, height, bits, table, seed):
    rnd = Lcg(seed)
    top = (1 << bits) - 1
    idx = [[smooth(x, y, width, height, rnd, top) for x in range(width)] for y in range(height)]
    rows = [pack_indices(r, bits) for r in idx]
    rgba = bytearray()
    for r in idx:
        for v in r:
            rgba += bytes(table[v]) + b"\xff"
    return name, bmp(width, height, bits, table, rows), [(width, height, bytes(rgba))]


def direct(name, width, height, bits, seed, alpha="varying"):
    rnd = Lcg(seed)
    rows, rgba = [], bytearray()
    for y in range(height):
        row = bytearray()
        for x in range(width):
            if bits == 16:
                v = (smooth(x, y, width, height, rnd, 31) << 10 | (31 - smooth(y, x, height, width, rnd, 31)) << 5
                     | rnd.next(32) | rnd.next(2) << 15)
                row += struct.pack("<H", v)
                rgba += bytes([(v >> 7) & 0xF8, (v >> 2) & 0xF8, (v << 3) & 0xF8, 255])
                continue
            b = smooth(x, y, width, height, rnd, 255)
            g = smooth(width - 1 - x, y, width, height, rnd, 255)
            r = (x * 7 + y * 3) % 256
            px = bytes([b, g, r])
            a = 255
            if bits == 32:
                a = 0 if alpha == "zero" else (x * 255) // max(1, width - 1)
                px += bytes([a])
                if alpha == "zero":
                    a = 255
            row += px
            rgba += bytes([r, g, b, a])
        rows.append(bytes(row))
    return name, bmp(width, height, bits, [], rows), [(width, height, bytes(rgba))]


def images():
    w, h = 45, 29
    ramp4 = [(16 * k,) * 3 for k in range(16)]
    ramp8 = [(k,) * 3 for k in range(256)]
    colours16 = [((37 * k) % 256, (91 * k + 40) % 256, (k * 16 + 5) % 256) for k in range(16)]
    colours256 = [((k * 73) % 256, (k * 151 + 7) % 256, (255 - k)) for k in range(256)]
    return [
        indexed("pal1", w, h, 1, [(200, 30, 40), (10, 120, 250)], 1),
        indexed("pal4", w, h, 4, colours16, 2),
        indexed("gray4", w, h, 4, ramp4, 3),
        indexed("pal8", w, h, 8, colours256, 4),
        indexed("gray8", w, h, 8, ramp8, 5),
        direct("rgb16", w, h, 16, 6),
        direct("rgb24", w, h, 24, 7),
        direct("rgba32", w, h, 32, 8),
        direct("rgbx32", w, h, 32, 9, alpha="zero"),
        # Large enough that a 128-pixel thumbnail is a real reduction.
        direct("photo24", 300, 200, 24, 10),
    ]


def write_expected(path, pictures):
    for i, (w, h, rgba) in enumerate(pictures):
        Path(f"{path}.{i}.rgba").write_bytes(f"{w} {h}\n".encode() + rgba)
    return [f"{path.name}.{i}.rgba" for i in range(len(pictures))]


def main():
    tqv, out = sys.argv[1], Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    manifest = []

    def pack(archive, inputs, pictures, *options):
        proc = subprocess.run([tqv, "pack", "--force", *options, *inputs, "-o", str(out / archive)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            sys.exit(f"tqv pack {' '.join(options)} {archive}: {proc.stderr.strip()}")
        manifest.append(" ".join([archive, *write_expected(out / archive, pictures)]))

    made = images()
    for name, data, pictures in made:
        (out / f"{name}.bmp").write_bytes(data)
    for name, _, pictures in made:
        bits = {"pal1": 1, "pal4": 4, "gray4": 4}.get(name, 8)
        for m in METHODS:
            if m in PREDICTIVE and bits <= 4:
                continue
            if name == "photo24" and m != "match":
                continue
            pack(f"{name}.{m}.tqv", [str(out / f"{name}.bmp")], pictures, "--method", m)
    for m in ["context", "match", "mode1", "mode2"]:
        pack(f"rgb24.pc.{m}.tqv", [str(out / "rgb24.bmp")], made[6][2], "--method", m, "--per-channel")
    several = ["pal4", "rgb24", "gray8", "rgba32", "pal1"]
    by_name = {n: p for n, _, p in made}
    pack("several.tqv", [str(out / f"{n}.bmp") for n in several], [p for n in several for p in by_name[n]],
         "--method", "context")
    (out / "manifest").write_text("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
