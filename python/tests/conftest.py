"""Shared fixtures: the reference vectors, the viewer, small test images.

ctest sets PYTHONPATH to the build tree's python/ folder and names the
vectors (TQV_VECTORS_DIR), the viewer (TQV_VADUZARO), the source tree
(TQV_SOURCE_DIR) and the build tree (TQV_BUILD_DIR); run by hand:

    PYTHONPATH=build/python /usr/bin/python3 -m pytest python/tests
"""

import json
import os
import random
import subprocess
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("TQV_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("TQV_BUILD_DIR", SOURCE_DIR / "build"))
VECTORS_DIR = Path(os.environ.get("TQV_VECTORS_DIR", SOURCE_DIR.parent / "shared" / "vectors"))
VADUZARO = Path(os.environ.get("TQV_VADUZARO", BUILD_DIR / "front" / "vaduzaro"))
SANITIZED = os.environ.get("TQV_SANITIZED") == "1"


def vector_archives():
    """(name, archive path, description) of every reference vector."""
    found = []
    for path in sorted(VECTORS_DIR.glob("*/*.tqv")):
        description = json.loads(path.with_suffix(".json").read_text())
        found.append(pytest.param(path, description, id=f"{path.parent.name}/{path.stem}"))
    return found


def expected_bmps(archive):
    """The BMP files extraction must write for `archive`, in image order."""
    bmps = []
    while (bmp := archive.with_name(f"{archive.stem}.{len(bmps)}.bmp")).exists():
        bmps.append(bmp)
    return bmps


def needs_vectors():
    return pytest.mark.skipif(not VECTORS_DIR.is_dir(), reason=f"no reference vectors at {VECTORS_DIR}")


def extract_with_viewer(archive_bytes, folder):
    """Runs `vaduzaro E` on the archive; returns the BMP files it wrote, in image order."""
    folder.mkdir(parents=True, exist_ok=True)
    archive = folder / "v.tqv"
    archive.write_bytes(archive_bytes)
    # The viewer carries its own sanitizer runtime where it has one: none preloaded.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run([str(VADUZARO), "E", str(archive)], cwd=folder, stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    # The first image is v.BMP, the next ones v0000.BMP, v0001.BMP, ...
    names = sorted(p.name for p in folder.glob("*.BMP"))
    return [folder / "v.BMP"] + [folder / n for n in names if n != "v.BMP"]


@pytest.fixture(scope="session")
def viewer():
    if not VADUZARO.exists():
        pytest.skip(f"no viewer at {VADUZARO}")
    return VADUZARO


def sample_images(width=23, height=17, seed=7):
    """One small image of every mode Pillow writes as it is: edges, flat
    areas and noise, so that every coder path has something to do."""
    from PIL import Image

    rng = random.Random(seed)

    def level(x, y, c):
        if (x // 5 + y // 4) % 3 == 0:
            return (x * 11 + y * 7 + c * 50) & 0xFF
        if y % 6 == 5:
            return rng.randrange(256)
        return (c * 90 + 40) & 0xFF

    rgba = Image.new("RGBA", (width, height))
    rgba.putdata([tuple(level(x, y, c) for c in range(4)) for y in range(height) for x in range(width)])
    images = {
        "1": rgba.convert("L").point(lambda v: 255 if v > 110 else 0).convert("1", dither=Image.Dither.NONE),
        "L": rgba.convert("L"),
        "P": rgba.convert("RGB").quantize(colors=37, dither=Image.Dither.NONE),
        "RGB": rgba.convert("RGB"),
        "RGBA": rgba,
    }
    return images


def read_bmp(path):
    """A BMP file through Pillow's own reader; what that reader lacks reads
    here the same way: the depths the viewer writes as they are (3, 5, 6 and
    7 bits, in the archive's packed rows: as many whole pixels in a byte as
    fit, from the top bits down) and images of no rows."""
    import struct

    from PIL import Image

    data = Path(path).read_bytes()
    offset, header_size = struct.unpack_from("<II", data, 10)
    width, height, _, bits, compression, _, _, _, colours = struct.unpack_from("<iiHHIIiiI", data, 18)
    if width > 0 and height != 0 and bits in (1, 4, 8, 16, 24, 32):
        im = Image.open(path)
        im.load()
        return im
    if width == 0 or height == 0:
        return Image.new({1: "1", 8: "L", 24: "RGB"}.get(bits, "P"), (width, abs(height)))
    assert compression == 0 and bits < 8, path
    colours = colours or 1 << bits
    table = data[14 + header_size:14 + header_size + 4 * colours]
    palette = b"".join(table[4 * k:4 * k + 3][::-1] for k in range(colours))
    per_byte = 8 // bits
    stride = ((width + per_byte - 1) // per_byte + 3) // 4 * 4
    indices = bytearray()
    for row in range(abs(height)):
        y = abs(height) - 1 - row if height > 0 else row
        line = data[offset + y * stride:offset + (y + 1) * stride]
        indices += bytes((line[x // per_byte] >> (8 - bits * (x % per_byte + 1))) & ((1 << bits) - 1)
                         for x in range(width))
    im = Image.frombytes("P", (width, abs(height)), bytes(indices))
    if palette == bytes(level for k in range(colours) for level in (k, k, k)):
        return Image.frombytes("L", im.size, bytes(indices))
    im.putpalette(palette)
    return im
