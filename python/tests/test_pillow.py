"""Saving through Pillow: every mode with every method round-trips, the
viewer extracts the same pixels, modes Pillow has beyond those are
converted or refused, and a refused save leaves no file."""

import io

import pytest
from PIL import Image, ImageSequence

import tqv
from conftest import expected_bmps, extract_with_viewer, needs_vectors, read_bmp, sample_images, VECTORS_DIR

IMAGES = sample_images()
# (method, per_channel) -> what the frames' info says was used.
METHODS = [
    ("stored", False, "stored"),
    ("context", False, "context-model"),
    ("match", False, "match"),
    ("mode1", False, "mode-1"),
    ("mode2", False, "mode-2"),
    ("auto", False, None),
    ("context", True, "per-channel"),
    ("match", True, "per-channel"),
    ("mode1", True, "per-channel"),
    ("mode2", True, "per-channel"),
]
# (mode, method, per_channel) -> why the encoder refuses: mode-1, mode-2 and
# the per-channel plans need more than 4 bits per pixel, stored pixels have
# no channels to code apart.
REFUSED = {("1", "mode1", False): "1-bit image", ("1", "mode2", False): "1-bit image",
           **{("1", m, True): "1-bit image" for m in ("auto", "context", "match", "mode1", "mode2")},
           ("RGB", "stored", True): "stored"}


def frames_for(method, per_channel):
    return [im for mode, im in IMAGES.items() if (mode, method, per_channel) not in REFUSED]


def assert_same_pixels(got, want, where):
    assert got.mode == want.mode and got.size == want.size, where
    assert got.tobytes() == want.tobytes(), where
    if want.mode == "P":
        assert got.convert("RGB").tobytes() == want.convert("RGB").tobytes(), where


@pytest.mark.parametrize("method, per_channel, used", METHODS, ids=[f"{m}{'-pc' if p else ''}" for m, p, _ in METHODS])
def test_save_all_round_trip_and_viewer_extraction(tmp_path, viewer, method, per_channel, used):
    frames = frames_for(method, per_channel)
    path = tmp_path / "all.tqv"
    frames[0].save(path, save_all=True, append_images=frames[1:], method=method, per_channel=per_channel)
    with Image.open(path) as im:
        assert im.format == "TQV" and im.n_frames == len(frames)
        for i, frame in enumerate(ImageSequence.Iterator(im)):
            assert_same_pixels(frame, frames[i], f"frame {i} ({frames[i].mode})")
            if used:
                assert frame.info["compression"] == used
    # The viewer's E writes the same pixels (32-bit images without their alpha).
    bmps = extract_with_viewer(path.read_bytes(), tmp_path / "e")
    assert len(bmps) == len(frames)
    for i, (bmp, want) in enumerate(zip(bmps, frames)):
        with read_bmp(bmp) as got:
            assert_same_pixels(got, want.convert("RGB") if want.mode == "RGBA" else want, f"BMP {i} ({want.mode})")


@pytest.mark.parametrize("mode, method, per_channel, why", [(*k, v) for k, v in sorted(REFUSED.items())])
def test_method_that_cannot_code_the_image_leaves_no_file(tmp_path, mode, method, per_channel, why):
    path = tmp_path / "refused.tqv"
    with pytest.raises(tqv.ArgumentError, match=why):
        IMAGES[mode].save(path, method=method, per_channel=per_channel)
    assert not path.exists()


def test_save_writes_the_current_frame_and_save_all_every_frame():
    frames = [IMAGES["L"], IMAGES["RGB"], IMAGES["P"]]
    three = io.BytesIO()
    frames[0].save(three, "TQV", save_all=True, append_images=frames[1:], method="match")
    with Image.open(three) as im:
        im.seek(1)
        one = io.BytesIO()
        im.save(one, "TQV", method="match")
        assert im.tell() == 1
        again = io.BytesIO()
        im.save(again, "TQV", save_all=True, method="match")  # every frame, from wherever it stands
        assert im.tell() == 1
    with Image.open(one) as im:
        assert im.n_frames == 1
        assert_same_pixels(im, frames[1], "current frame")
    with Image.open(again) as im:
        assert [f.mode for f in ImageSequence.Iterator(im)] == ["L", "RGB", "P"]


@pytest.mark.parametrize("source, saved_as", [
    (lambda: IMAGES["RGBA"].convert("LA"), "RGBA"),
    (lambda: IMAGES["RGBA"].convert("CMYK"), "RGB"),
    (lambda: IMAGES["RGBA"].convert("YCbCr"), "RGB"),
    (lambda: with_transparency(IMAGES["P"], 3), "RGBA"),
    (lambda: with_transparency(IMAGES["L"], 0), "RGBA"),
])
def test_other_modes_saved_as_rgb_or_rgba(source, saved_as):
    im = source()
    out = io.BytesIO()
    im.save(out, "TQV", method="match")
    with Image.open(out) as back:
        assert back.mode == saved_as
        assert back.tobytes() == im.convert(saved_as).tobytes()


def with_transparency(im, index):
    im = im.copy()
    im.info["transparency"] = index
    return im


@pytest.mark.parametrize("mode", ["I", "F", "I;16"])
def test_modes_without_a_lossless_form_are_refused(mode):
    with pytest.raises(OSError, match=f"cannot write mode {mode} as TQV"):
        Image.new(mode, (3, 3)).save(io.BytesIO(), "TQV")


def test_alpha_kept_unless_zero_everywhere():
    """The fourth byte is alpha, except in an image where it is 0 in every
    pixel (as in 32-bit BMP files without alpha), which shows opaque."""
    rgba = IMAGES["RGBA"]
    clear = rgba.copy()
    clear.putalpha(0)
    for im, alpha in ((rgba, rgba.getchannel("A")), (clear, Image.new("L", rgba.size, 255))):
        out = io.BytesIO()
        im.save(out, "TQV", method="stored")
        with Image.open(out) as back:
            assert back.mode == "RGBA"
            assert back.convert("RGB").tobytes() == im.convert("RGB").tobytes()
            assert back.getchannel("A").tobytes() == alpha.tobytes()


def test_registered_by_extension_and_content(tmp_path):
    assert Image.registered_extensions()[".tqv"] == "TQV"
    assert Image.MIME["TQV"] == "image/x-tqv"
    # Detected by content, whatever the name.
    path = tmp_path / "picture.bin"
    IMAGES["RGB"].save(path, "TQV", method="match")
    with Image.open(path) as im:
        assert im.format == "TQV" and im.get_format_mimetype() == "image/x-tqv"
        assert not im.is_animated and im.n_frames == 1


@needs_vectors()
def test_every_frame_of_an_archive_saved_again():
    """Frames of every method, palettes remembered across images included,
    written back as an archive of their own, come back the same."""
    path = VECTORS_DIR / "mixed" / "archive_all_methods.tqv"
    with Image.open(path) as im:
        frames = [frame.copy() for frame in ImageSequence.Iterator(im)]
    out = io.BytesIO()
    frames[0].save(out, "TQV", save_all=True, append_images=frames[1:], method="match")
    with Image.open(out) as back:
        assert back.n_frames == len(frames) == len(expected_bmps(path))
        for i, frame in enumerate(ImageSequence.Iterator(back)):
            assert_same_pixels(frame, frames[i], f"frame {i}")
