"""Damaged and garbage archives: through Pillow only the exceptions its own
plugins raise for a bad file (UnidentifiedImageError on open, OSError on
load), through the module only tqv errors; never a crash. The sanitizer
build runs this with AddressSanitizer preloaded into the interpreter."""

import random

import pytest
from PIL import Image, ImageSequence, UnidentifiedImageError

import tqv
from conftest import SOURCE_DIR, VECTORS_DIR, sample_images

CAP = 16 << 20  # damaged headers may ask for much more: refused, not allocated


def archives():
    """The reference vectors, the regression archives and some of our own."""
    found = {p.name: p.read_bytes() for p in sorted(VECTORS_DIR.glob("*/*.tqv"))}
    found.update({p.name: p.read_bytes() for p in sorted((SOURCE_DIR / "tests" / "corpus").glob("*.tqv"))})
    frames = list(sample_images(width=11, height=7).values())
    for method in ("context", "match", "mode1", "mode2"):
        usable = frames[1:] if method.startswith("mode") else frames
        found[f"own-{method}"] = tqv.encode([tqv.Picture(im.mode, im.width, im.height, im.tobytes(),
                                                         bytes(im.getpalette()) if im.mode == "P" else None)
                                             for im in usable], method=method)
    return found


ARCHIVES = archives()


def damaged(data, rng):
    """Truncations near the first block's head and header and anywhere, bit
    flips and byte overwrites (fewer of each for the larger archives, whose
    decoding takes longest)."""
    n = len(data)
    if n == 0:
        return
    few = n > 4096
    cuts = {0, 4, 20, n // 2, n - 1} if few else {0, 1, 3, 4, 5, 19, 20, 21, n // 2, n - 1}
    cuts |= {rng.randrange(n) for _ in range(1 if few else 4)}
    for cut in sorted(c for c in cuts if c < n):
        yield f"cut {cut}", data[:cut]
    for k in range(2 if few else 6):
        b = bytearray(data)
        for _ in range(1 + k % 3):
            i = rng.randrange(n)
            b[i] ^= 1 << rng.randrange(8)
        yield f"flip {k}", bytes(b)
    for k in range(1 if few else 4):
        b = bytearray(data)
        i = rng.randrange(n)
        b[i:i + 4] = bytes(rng.randrange(256) for _ in range(4))
        yield f"overwrite {k}", bytes(b[:n])


def through_pillow(data):
    import io

    try:
        im = Image.open(io.BytesIO(data))
    except (UnidentifiedImageError, Image.DecompressionBombError):
        return  # Pillow's own refusals, the second of headers asking for huge images
    with im:
        try:
            for frame in ImageSequence.Iterator(im):
                frame.load()
                frame.convert("RGBA")
        except (OSError, Image.DecompressionBombError):
            pass


def through_module(data):
    try:
        archive = tqv.Archive(data, memory_cap=CAP)
    except tqv.FileError:
        return
    with archive:
        for i in range(len(archive)):
            archive.info(i)
            try:
                archive.decode(i)
            except tqv.Error:
                pass


@pytest.mark.parametrize("name", sorted(ARCHIVES))
def test_damaged_archive_raises_only_bad_file_exceptions(name):
    rng = random.Random(name)
    for what, data in damaged(ARCHIVES[name], rng):
        try:
            through_module(data)
            through_pillow(data)
        except Exception as e:  # noqa: BLE001 - anything else is the fault
            pytest.fail(f"{name}, {what}: {type(e).__name__}: {e}")


def test_garbage_and_hostile_headers():
    rng = random.Random(5)
    cases = [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))) for _ in range(40)]
    head = b"\x81\x8a\x32\x30"
    for width, height, fmt in ((65535, 65535, 32), (65535, 65535, 63), (1, 65535, 0xC8), (0, 0, 8)):
        header = width.to_bytes(2, "little") + height.to_bytes(2, "little") + bytes(6) + bytes([fmt, 0x20])
        cases.append(head + header + (100).to_bytes(4, "little") + bytes(100))
        cases.append(head + header + (0xFFFFFFFF).to_bytes(4, "little"))
    cases += [head * 50, b"\x81\x90\x32\x30" + bytes(4) + (0xFFFFFFF0).to_bytes(4, "little")]
    for data in cases:
        through_module(data)
        through_pillow(data)
    # A header asking for 16 GiB of pixels is refused by the cap, not attempted.
    big = head + (65535).to_bytes(2, "little") * 2 + bytes(6) + bytes([32, 0]) + (16).to_bytes(4, "little")
    with pytest.raises(tqv.FileError) as caught:
        archive = tqv.Archive(big + bytes(16), memory_cap=CAP)
        archive.decode(0)
    assert caught.value.code in (3, 4, 7)


def test_pillow_refuses_what_is_not_an_archive():
    import io

    for data in (b"", b"\x81\x8a20", b"\x81\x8a20" + bytes(30), b"GIF89a" + bytes(20)):
        with pytest.raises(UnidentifiedImageError):
            Image.open(io.BytesIO(data))
