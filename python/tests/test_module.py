"""The module alone: sources an archive opens from, what decoding gives
(layouts, zero-copy arrays, caller buffers), encoding pictures, and the
errors each misuse raises."""

import io
import pickle

import pytest

import tqv

np = pytest.importorskip("numpy")

W, H = 13, 5


def gradient(channels):
    return np.fromfunction(lambda y, x, c: (x * 19 + y * 41 + c * 70) % 256, (H, W, channels)).astype(np.uint8)


@pytest.fixture(scope="module")
def archive_bytes():
    """Three images: RGB, gray and RGBA, coded with a fast method."""
    rgb, gray, rgba = gradient(3), gradient(1)[:, :, 0], gradient(4)
    pictures = [tqv.Picture("RGB", W, H, rgb), tqv.Picture("L", W, H, gray), tqv.Picture("RGBA", W, H, rgba)]
    return tqv.encode(pictures, method="match"), (rgb, gray, rgba)


@pytest.mark.parametrize("opener", [
    pytest.param(lambda data, path: str(path), id="str path"),
    pytest.param(lambda data, path: path, id="pathlib path"),
    pytest.param(lambda data, path: data, id="bytes"),
    pytest.param(lambda data, path: bytearray(data), id="bytearray"),
    pytest.param(lambda data, path: memoryview(data), id="memoryview"),
    pytest.param(lambda data, path: np.frombuffer(data, dtype=np.uint8), id="numpy buffer"),
    pytest.param(lambda data, path: io.BytesIO(data), id="BytesIO"),
    pytest.param(lambda data, path: open(path, "rb"), id="open file"),
])
def test_every_source_gives_the_same_images(archive_bytes, tmp_path, opener):
    data, (rgb, gray, rgba) = archive_bytes
    path = tmp_path / "three.tqv"
    path.write_bytes(data)
    source = opener(data, path)
    with tqv.open(source) as archive:
        assert len(archive) == 3
        assert [archive.info(i).layout for i in range(3)] == ["rgb", "gray", "rgba"]
        assert np.array_equal(np.asarray(archive.decode(0)), rgb)
        assert np.array_equal(np.asarray(archive.decode(1)), gray)
        assert np.array_equal(np.asarray(archive.decode(2)), rgba)
    assert archive.closed
    if hasattr(source, "close"):
        source.close()


def test_memory_source_is_kept_apart_from_the_callers_buffer(archive_bytes):
    data, (rgb, _, _) = archive_bytes
    buffer = bytearray(data)
    archive = tqv.Archive(buffer)
    buffer[:] = bytes(len(buffer))  # the caller reuses its buffer
    assert np.array_equal(np.asarray(archive.decode(0)), rgb)


def test_info_describes_each_image(archive_bytes):
    data, _ = archive_bytes
    archive = tqv.Archive(data)
    info = archive.info(2)
    assert (info.index, info.size, info.bits_per_pixel) == (2, (W, H), 32)
    assert info.alpha and not info.gray and not info.has_palette and not info.raw
    assert info.method == "match" and info.payload_size > 0
    assert archive.info(1).gray and archive.info(1).indexed
    assert archive.info(0).block_offset == 0 < archive.info(1).block_offset < archive.info(2).block_offset
    assert "13x5" in repr(info)


def test_decoded_pixels_are_shared_with_numpy(archive_bytes):
    data, (rgb, _, _) = archive_bytes
    pixels = tqv.Archive(data).decode(0)
    assert (pixels.width, pixels.height, pixels.layout, pixels.channels, pixels.stride) == (W, H, "rgb", 3, 3 * W)
    array = np.asarray(pixels)
    assert array.shape == (H, W, 3) and array.dtype == np.uint8
    array[0, 0] = (1, 2, 3)  # no copy: the pixels' own bytes change
    assert pixels.tobytes()[:3] == b"\x01\x02\x03"
    assert len(pixels) == H * W * 3 and bytes(memoryview(pixels))[3:] == rgb.tobytes()[3:]


@pytest.mark.parametrize("index, layout, shape, check", [
    (1, "rgba", (H, W, 4), lambda a, src: (a[..., :3] == src[..., None]).all() and (a[..., 3] == 255).all()),
    (1, "rgb", (H, W, 3), lambda a, src: (a == src[..., None]).all()),
    (1, "indexed", (H, W), lambda a, src: (a == src).all()),
    (2, "rgb", (H, W, 3), lambda a, src: (a == src[..., :3]).all()),
    (0, "rgba", (H, W, 4), lambda a, src: (a[..., :3] == src).all() and (a[..., 3] == 255).all()),
])
def test_layouts_asked_for(archive_bytes, index, layout, shape, check):
    data, sources = archive_bytes
    pixels = tqv.Archive(data).decode(index, layout)
    array = np.asarray(pixels)
    assert array.shape == shape and check(array, sources[index])
    if layout == "indexed":
        assert pixels.palette == bytes(level for k in range(256) for level in (k, k, k))
    else:
        assert pixels.palette is None


def test_decode_into_a_callers_array(archive_bytes):
    data, (_, gray, rgba) = archive_bytes
    archive = tqv.Archive(data)
    out = np.zeros((H, W, 4), np.uint8)
    assert archive.decode_into(2, out) is None
    assert np.array_equal(out, rgba)
    indexed = np.zeros((H, W), np.uint8)
    assert len(archive.decode_into(1, indexed, "indexed")) == 768 and np.array_equal(indexed, gray)
    with pytest.raises(ValueError, match="needs"):
        archive.decode_into(2, np.zeros((H, W, 3), np.uint8))
    with pytest.raises((BufferError, ValueError), match="contiguous"):
        archive.decode_into(1, np.zeros((H, 2 * W), np.uint8)[:, ::2])
    with pytest.raises(BufferError, match="writable"):
        archive.decode_into(1, bytes(H * W))


def test_a_picture_in_the_archives_own_layout():
    """15-bit 5-5-5 pixels (blue in the low bits) show as the viewer's RGB."""
    values = [0x7C00, 0x03E0, 0x001F, 0xFFFF]
    data = b"".join(v.to_bytes(2, "little") for v in values)
    archive = tqv.Archive(tqv.encode([tqv.Picture.raw(4, 1, 15, data)], method="stored"))
    assert archive.info(0).layout == "rgb"
    assert np.asarray(archive.decode(0)).tolist() == [[[248, 0, 0], [0, 248, 0], [0, 0, 248], [248, 248, 248]]]
    palette = bytes([0, 0, 255, 0, 255, 0])  # blue, green, red entries: red, green
    archive = tqv.Archive(tqv.encode([tqv.Picture.raw(9, 1, 1, b"\x55\x80", palette=palette)]))
    assert archive.decode(0, "indexed").palette == b"\xff\x00\x00\x00\xff\x00"
    assert np.asarray(archive.decode(0, "indexed")).tolist() == [[0, 1, 0, 1, 0, 1, 0, 1, 1]]


@pytest.mark.parametrize("call, error, text", [
    (lambda a: a.info(3), IndexError, "image 3 of an archive of 3 images"),
    (lambda a: a.decode(7), IndexError, "image 7"),
    (lambda a: a.decode(0, "gray"), tqv.ArgumentError, ""),
    (lambda a: a.decode(0, "indexed"), tqv.ArgumentError, ""),
    (lambda a: a.decode(0, "cmyk"), ValueError, "unknown layout"),
])
def test_requests_an_archive_refuses(archive_bytes, call, error, text):
    with pytest.raises(error, match=text):
        call(tqv.Archive(archive_bytes[0]))


def test_closed_archive_refuses_everything(archive_bytes):
    archive = tqv.Archive(archive_bytes[0])
    archive.close()
    archive.close()
    for call in (len, lambda a: a.info(0), lambda a: a.decode(0)):
        with pytest.raises(ValueError, match="closed"):
            call(archive)


@pytest.mark.parametrize("source, code", [
    (b"", 8),
    (b"\x81\x90\x32\x30" + bytes(8), 8),  # one skip block, no image
    (b"not an archive", 3),
    (b"\x81\x8a\x32\x30" + bytes(5), 3),  # image block cut in its header
])
def test_bad_archives_say_their_message(source, code):
    with pytest.raises(tqv.FileError) as caught:
        tqv.Archive(source)
    e = caught.value
    assert isinstance(e, OSError) and isinstance(e, tqv.Error)
    assert e.code == code and str(e) == e.message and e.message
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), again.code, again.message) == (tqv.FileError, e.code, e.message)


def test_missing_file_is_an_oserror_with_its_name(tmp_path):
    missing = tmp_path / "none.tqv"
    with pytest.raises(OSError) as caught:
        tqv.Archive(missing)
    assert isinstance(caught.value, tqv.FileError)
    assert caught.value.code == 6 and caught.value.filename == str(missing)
    assert caught.value.message == f"Can't open file: {missing}"


def test_memory_cap_refuses_a_large_image_before_allocating():
    data = tqv.encode([tqv.Picture("L", 300, 300, bytes(300 * 300))], method="stored")
    archive = tqv.Archive(data, memory_cap=50_000)
    with pytest.raises(tqv.FileError) as caught:
        archive.decode(0)
    assert caught.value.code == 7


@pytest.mark.parametrize("make, error, text", [
    (lambda: tqv.Picture("RGB", W, H, bytes(W * H * 3 - 1)), ValueError, "needs"),
    (lambda: tqv.Picture("1", 9, 2, bytes(3)), ValueError, "needs 4 bytes"),
    (lambda: tqv.Picture("I;16", W, H, bytes(2 * W * H)), ValueError, "cannot encode mode"),
    (lambda: tqv.Picture("L", W, H, bytes(W * H), palette=bytes(768)), ValueError, "palette"),
    (lambda: tqv.Picture("P", W, H, bytes(W * H), palette=bytes(769)), ValueError, "palette"),
    (lambda: tqv.Picture("L", 70000, 1, bytes(70000)), tqv.ArgumentError, "1 to 65535"),
    (lambda: tqv.Picture.raw(4, 0, 32, b""), tqv.ArgumentError, "1 to 65535"),
    (lambda: tqv.Picture.raw(4, 1, 64, bytes(32)), tqv.ArgumentError, "1 to 63"),
    (lambda: tqv.encode([tqv.Picture("L", 2, 2, bytes(4))], method="fastest"), ValueError, "unknown method"),
    (lambda: tqv.encode([tqv.Picture("1", 8, 1, b"\x0f")], method="mode2"), tqv.ArgumentError, "cannot code"),
    (lambda: tqv.encode([tqv.Picture.raw(2, 1, 8, b"ab", palette=bytes(5))]), tqv.ArgumentError, "palette"),
    (lambda: tqv.encode(["not a picture"]), TypeError, "tqv.Picture"),
])
def test_pictures_and_encodings_refused(make, error, text):
    with pytest.raises(error, match=text):
        make()


def test_encoded_archive_matches_its_pictures_with_every_option():
    gray = gradient(1)[:, :, 0]
    for options in ({}, {"method": "context", "threads": 1}, {"method": "mode1", "per_channel": True}):
        data = tqv.encode([tqv.Picture("L", W, H, gray)] * 2, **options)
        archive = tqv.Archive(data)
        assert len(archive) == 2
        assert all(np.array_equal(np.asarray(archive.decode(i)), gray) for i in range(2))


@pytest.mark.parametrize("fmt, layout, shape", [
    (32, "rgba", (0, 4, 4)),
    (24, "rgb", (0, 4, 3)),
    (0x48, "gray", (0, 4)),
    (0x81, "indexed", (0, 4)),
])
def test_image_of_no_rows_decodes_to_an_empty_array(fmt, layout, shape):
    """A stored image 4 pixels wide and 0 high (the format allows it)."""
    header = (4).to_bytes(2, "little") + bytes(2) + bytes(6) + bytes([fmt, 0]) + bytes(4)
    palette = bytes(6) if fmt & 0x80 else b""
    archive = tqv.Archive(b"\x81\x8a\x32\x30" + header + palette)
    assert archive.info(0).layout == layout
    assert np.asarray(archive.decode(0)).shape == shape
    assert np.asarray(archive.decode(0, "rgba")).shape == (0, 4, 4)
