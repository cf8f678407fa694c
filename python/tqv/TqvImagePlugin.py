"""Pillow plugin for TQV archives.

Every image of an archive is a frame (``n_frames``, ``seek``, ``tell``,
``ImageSequence``), its pixels as the viewer shows them. A frame's mode
follows its image: 32-bit images are ``RGBA`` (the fourth byte is alpha, and
an image whose fourth byte is 0 everywhere is opaque), other images of more
than 8 bits ``RGB``; an image of 8 bits or fewer is ``1`` when its colour
table is black and white, ``L`` when it is the 256-level gray ramp and ``P``
with that table as its palette otherwise (as Pillow reads the BMP file that
the viewer extracts).

Saving writes an archive through the library's encoder: ``img.save("x.tqv")``
writes one image, ``save_all=True`` every frame of ``img`` and of the images
in ``append_images``. Options: ``method`` ("auto", "stored", "context",
"match", "mode1", "mode2"; "auto" tries them and keeps the smallest),
``per_channel`` (every colour channel its own method) and ``threads`` (0: all
cores). Modes 1, L, P, RGB and RGBA are written as they are; LA, PA, La, RGBa
and images with a transparency colour as RGBA; RGBX, CMYK, YCbCr, LAB and HSV
as RGB.
"""

import os

from PIL import Image, ImageFile, ImagePalette, ImageSequence

from . import _tqv
from ._errors import Error, FileError

FORMAT = "TQV"

# Every block starts with 0x81, the block kind (image or skip block) and the
# format version "20".
_IMAGE_BLOCK, _SKIP_BLOCK = 0x8A, 0x90


def _accept(prefix):
    return len(prefix) >= 4 and prefix[0] == 0x81 and prefix[1] in (_IMAGE_BLOCK, _SKIP_BLOCK) and prefix[2:4] == b"20"


_BLACK_WHITE = b"\x00\x00\x00\xff\xff\xff"
_GRAY_256 = bytes(level for k in range(256) for level in (k, k, k))


def _gray_ramp(bits):
    step = 256 >> bits
    return bytes(level for k in range(1 << bits) for level in (k * step,) * 3)


def _table_mode(table):
    if table == _BLACK_WHITE:
        return "1"
    if table == _GRAY_256:
        return "L"
    return "P"


# Raw modes of the decoded layouts: '1' frames come as one index byte a pixel.
_RAWMODE = {"1": "1;8"}


class TqvImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "TQV lossless image archive"
    _close_exclusive_fp_after_loading = False

    def _open(self):
        try:
            if self.filename and isinstance(self.filename, (str, bytes, os.PathLike)):
                # Payloads are read from the file as their frames load.
                self._archive = _tqv.Archive(self.filename)
            else:
                self._archive = _tqv.Archive(self.fp.read())
        except Error as e:
            raise SyntaxError(str(e)) from e
        self.n_frames = len(self._archive)
        self.is_animated = self.n_frames > 1
        self._frame = -1
        self._select(0)

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        self._select(frame)

    def tell(self):
        return self._frame

    def _select(self, frame):
        info = self._archive.info(frame)
        if frame:
            # Image.open checks the first frame's size; the others get the
            # same check before anything is decoded for them.
            Image._decompression_bomb_check(info.size)
        self._frame = frame
        self._pixels = None
        self._error = None
        self._size = info.size
        self.info["compression"] = info.method
        self.info["bits"] = info.bits_per_pixel
        table = None
        self._layout = info.layout
        if info.gray and info.bits_per_pixel <= 8:
            table = _gray_ramp(info.bits_per_pixel)
        elif info.layout == "indexed":
            # The colour table may be one remembered from an earlier image:
            # the library gives it with the pixels, and the mode depends on it.
            try:
                self._pixels = self._archive.decode(frame, "indexed")
                table = self._pixels.palette
            except Error as e:
                self._error = e
                table = b""
        if table is None:
            mode = "RGBA" if info.layout == "rgba" else "RGB"
            self.palette = None
        else:
            mode = _table_mode(table)
            self._layout = "gray" if mode == "L" and info.gray else "indexed"
            self.palette = ImagePalette.raw("RGB", table) if mode == "P" else None
        self._set_mode(mode)
        self.tile = [("tqv", (0, 0) + self.size, 0, None)]

    def _set_mode(self, mode):
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode  # Pillow 10.1 and later
        else:
            self.mode = mode

    def load(self):
        if self.tile and self._archive is not None:
            pixels, self._pixels = self._pixels, None
            if pixels is None:
                if self._error is not None:
                    raise _load_error(self._error)
                try:
                    pixels = self._archive.decode(self._frame, self._layout)
                except Error as e:
                    raise _load_error(e) from e
            self.load_prepare()
            if pixels.width and pixels.height:  # an image of no rows has nothing to load
                # Pillow's decoders take bytes only (no other buffer): one copy.
                self.frombytes(pixels.tobytes(), "raw", _RAWMODE.get(self.mode, self.mode))
            self.tile = []
        return super().load()


def _load_error(e):
    """Pillow reports a bad file at load time as OSError."""
    return e if isinstance(e, OSError) else FileError(e.code, e.message)


_AS_RGBA = {"LA", "PA", "La", "RGBa"}
_AS_RGB = {"RGBX", "CMYK", "YCbCr", "LAB", "HSV"}


def _picture(frame):
    mode = frame.mode
    if mode in _AS_RGBA or (mode in ("1", "L", "P", "RGB") and "transparency" in frame.info):
        frame = frame.convert("RGBA")
    elif mode in _AS_RGB:
        frame = frame.convert("RGB")
    elif mode not in ("1", "L", "P", "RGB", "RGBA"):
        raise OSError(f"cannot write mode {mode} as {FORMAT}")
    palette = None
    if frame.mode == "P":
        palette = bytes(frame.getpalette("RGB") or b"")
    return _tqv.Picture(frame.mode, frame.width, frame.height, frame.tobytes(), palette)


def _frames(im, save_all):
    if not save_all:
        yield im
        return
    current = im.tell()
    try:
        for image in [im, *im.encoderinfo.get("append_images", [])]:
            yield from ImageSequence.Iterator(image)
    finally:
        im.seek(current)


def _save(im, fp, filename, save_all=False):
    options = im.encoderinfo
    pictures = [_picture(frame) for frame in _frames(im, save_all)]
    data = _tqv.encode(
        pictures,
        method=options.get("method", "auto"),
        per_channel=bool(options.get("per_channel", False)),
        threads=int(options.get("threads", 0)),
    )
    fp.write(data)


def _save_all(im, fp, filename):
    _save(im, fp, filename, save_all=True)


def register():
    Image.register_open(FORMAT, TqvImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_save_all(FORMAT, _save_all)
    Image.register_extension(FORMAT, ".tqv")
    Image.register_mime(FORMAT, "image/x-tqv")


register()
