"""Every reference vector opened through Pillow equals the BMP files that
extraction writes, read through Pillow's own BMP reader; the bad ones raise
what Pillow raises for a bad file, and the module says which message."""

import pytest
from PIL import Image, ImageSequence, UnidentifiedImageError

import tqv
from conftest import expected_bmps, read_bmp, needs_vectors, vector_archives

pytestmark = needs_vectors()
VECTORS = vector_archives()
GOOD = [v for v in VECTORS if "expected_fatal" not in v.values[1]]
BAD = [v for v in VECTORS if "expected_fatal" in v.values[1]]


def assert_frame_equals_bmp(frame, bmp, where):
    with read_bmp(bmp) as expected:
        assert frame.size == expected.size, where
        if frame.info["bits"] == 32:
            # The viewer's BMP file drops the fourth byte; the frame keeps it as alpha.
            assert frame.mode == "RGBA" and expected.mode == "RGB", where
            assert frame.convert("RGB").tobytes() == expected.tobytes(), where
            return
        assert frame.mode == expected.mode, where
        assert frame.tobytes() == expected.tobytes(), where
        if frame.mode == "P":
            # Same indices; the colours they show (a 2-bit image's BMP has 16 entries, the frame 4).
            assert frame.convert("RGB").tobytes() == expected.convert("RGB").tobytes(), where


@pytest.mark.parametrize("path, description", GOOD)
def test_vector_frames_equal_extracted_bmps(path, description):
    bmps = expected_bmps(path)
    assert bmps
    with Image.open(path) as im:
        assert im.format == "TQV"
        assert im.n_frames == len(bmps) == len(description["images"])
        assert im.is_animated == (len(bmps) > 1)
        for i, frame in enumerate(ImageSequence.Iterator(im)):
            assert frame.tell() == i
            assert_frame_equals_bmp(frame, bmps[i], f"{path.name} image {i}")
        with pytest.raises(EOFError):
            im.seek(len(bmps))


@pytest.mark.parametrize("path, description", GOOD)
def test_vector_info_from_headers(path, description):
    with tqv.Archive(path) as archive:
        assert len(archive) == len(description["images"])
        for i, expected in enumerate(description["images"]):
            info = archive.info(i)
            assert (info.width, info.height) == (expected["width"], expected["height"])
            assert info.bits_per_pixel == expected["format_byte"] & 0x3F
            assert info.has_palette == bool(expected["format_byte"] & 0x80)
            assert info.gray == bool(expected["format_byte"] & 0x40)
            assert info.payload_size == expected["payload_bytes"]


def test_frames_in_any_order_keep_remembered_palettes():
    """Image 4 of the mixed archive shows through the palette of image 0:
    reached directly, last to first, it still does."""
    path = next(v.values[0] for v in GOOD if v.values[0].stem == "archive_all_methods")
    bmps = expected_bmps(path)
    with Image.open(path) as im:
        for i in reversed(range(im.n_frames)):
            im.seek(i)
            assert_frame_equals_bmp(im, bmps[i], f"image {i}")


@pytest.mark.parametrize("path, description", BAD)
def test_bad_vector_raises_pillows_exceptions(path, description):
    expected = description["expected_fatal"]
    try:
        with Image.open(path) as im:
            for frame in ImageSequence.Iterator(im):
                frame.load()
    except UnidentifiedImageError:
        pass  # refused by the header walk
    except OSError as e:
        assert isinstance(e, tqv.FileError) and e.code == expected, e
    else:
        pytest.fail("a bad archive loaded")

    # The module names the message, wherever the archive is found bad.
    with pytest.raises(tqv.FileError) as caught:
        with tqv.Archive(path.read_bytes()) as archive:
            for i in range(len(archive)):
                archive.decode(i)
    assert caught.value.code == expected
    assert str(caught.value) == caught.value.message and caught.value.message
