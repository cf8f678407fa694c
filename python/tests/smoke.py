"""Smoke test of an installed tqv: run by an interpreter that has the
package installed (not from the source tree), as

    python smoke.py [VECTORS_DIR]

Prints "smoke: ok" after checking where tqv comes from, a round trip through
the module and NumPy, and through Pillow (a reference vector too, where
given)."""

import io
import sys
from pathlib import Path

import numpy as np
from PIL import Image, ImageSequence

import tqv

print("tqv", tqv.__version__, "from", tqv.__file__)
pixels = np.arange(5 * 7 * 3, dtype=np.uint8).reshape(5, 7, 3)
data = tqv.encode([tqv.Picture("RGB", 7, 5, pixels)], method="match")
assert np.array_equal(np.asarray(tqv.Archive(data).decode(0)), pixels)

frames = [Image.fromarray(pixels), Image.fromarray(pixels[:, :, 0]), Image.fromarray(pixels).convert("P")]
out = io.BytesIO()
frames[0].save(out, "TQV", save_all=True, append_images=frames[1:], method="context")
with Image.open(out) as im:
    assert [f.copy().tobytes() for f in ImageSequence.Iterator(im)] == [f.tobytes() for f in frames]

if len(sys.argv) > 1:
    vector = Path(sys.argv[1]) / "mixed" / "archive_all_methods.tqv"
    with Image.open(vector) as im:
        assert im.n_frames == 8
        for i, frame in enumerate(ImageSequence.Iterator(im)):
            with Image.open(vector.with_name(f"{vector.stem}.{i}.bmp")) as bmp:
                assert frame.convert("RGB").tobytes() == bmp.convert("RGB").tobytes(), i
print("smoke: ok")
