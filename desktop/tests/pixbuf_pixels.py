#!/usr/bin/python3
"""Pixels through the gdk-pixbuf API (the loader found by GDK_PIXBUF_MODULE_FILE).

    pixbuf_pixels.py ARCHIVES THUMBS DAMAGED

- Each archive of ARCHIVES/manifest at full size equals the pixels of its
  first image; gdk_pixbuf_get_file_info names the format and the size.
- Each thumbnail in THUMBS is 128 pixels in its longer direction, keeps
  the image's proportions and has about the image's mean colour.
- Each DAMAGED/*.tqv raises a GdkPixbuf error with a message.
"""
import sys
from pathlib import Path

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

failures = 0


def fail(message):
    global failures
    failures += 1
    print(f"FAIL: {message}")


def expected(path):
    head, rgba = path.read_bytes().split(b"\n", 1)
    w, h = (int(v) for v in head.split())
    return w, h, rgba


def rgba_of(pixbuf):
    """The pixbuf's rows as tight RGBA bytes (opaque where it has no alpha)."""
    w, h, n, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_n_channels(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    out = bytearray()
    for y in range(h):
        row = data[y * stride:y * stride + w * n]
        if n == 4:
            out += row
        else:
            for x in range(w):
                out += row[x * 3:x * 3 + 3] + b"\xff"
    return bytes(out)


def first_difference(got, want, w):
    for i in range(0, len(want), 4):
        if got[i:i + 4] != want[i:i + 4]:
            return f"pixel ({i // 4 % w}, {i // 4 // w}) is {tuple(got[i:i + 4])}, expected {tuple(want[i:i + 4])}"
    return "lengths differ"


def mean_rgb(rgba):
    n = len(rgba) // 4
    return [sum(rgba[c::4]) / n for c in range(3)]


def main():
    archives, thumbs, damaged = (Path(a) for a in sys.argv[1:4])
    checked = 0
    for line in (archives / "manifest").read_text().splitlines():
        name, first = line.split()[:2]
        w, h, want = expected(archives / first)
        path = str(archives / name)
        fmt, fw, fh = GdkPixbuf.Pixbuf.get_file_info(path)
        if fmt is None or fmt.get_name() != "tqv" or (fw, fh) != (w, h):
            fail(f"{name}: file info {fmt and fmt.get_name()} {fw} x {fh}, expected tqv {w} x {h}")
        try:
            pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
        except GLib.Error as e:
            fail(f"{name}: {e.message}")
            continue
        got = rgba_of(pixbuf)
        if (pixbuf.get_width(), pixbuf.get_height()) != (w, h) or got != want:
            fail(f"{name}: {pixbuf.get_width()} x {pixbuf.get_height()}, {first_difference(got, want, w)}")
            continue
        checked += 1

        thumb = GdkPixbuf.Pixbuf.new_from_file(str(thumbs / f"{name}.png"))
        tw, th = thumb.get_width(), thumb.get_height()
        scale = 128 / max(w, h)  # gdk-pixbuf-thumbnailer fits the image to the box, both ways
        if max(tw, th) > 128 or abs(tw - w * scale) > 1 or abs(th - h * scale) > 1:
            fail(f"{name}: thumbnail {tw} x {th} for an image of {w} x {h}")
        # Opaque images: the thumbnail shows the image's colours, not a
        # blank or shifted picture.
        if not thumb.get_has_alpha() and max(abs(a - b) for a, b in zip(mean_rgb(rgba_of(thumb)), mean_rgb(want))) > 6:
            fail(f"{name}: thumbnail mean colour {mean_rgb(rgba_of(thumb))}, image {mean_rgb(want)}")

    refused = 0
    for path in sorted(damaged.glob("*.tqv")):
        try:
            GdkPixbuf.Pixbuf.new_from_file(str(path))
            fail(f"{path.name}: loaded from a damaged file")
        except GLib.Error as e:
            if not e.message:
                fail(f"{path.name}: error without a message")
            refused += 1
    print(f"{checked} archives equal at full size, {refused} damaged files refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
