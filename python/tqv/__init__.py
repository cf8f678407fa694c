"""TQV lossless image archives.

    import tqv
    with tqv.Archive("photos.tqv") as archive:
        for i in range(len(archive)):
            info = archive.info(i)             # width, height, bits_per_pixel, layout, method, ...
            pixels = archive.decode(i)         # as the viewer shows it; numpy.asarray(pixels) shares it
    data = tqv.encode([tqv.Picture("RGB", w, h, rgb_bytes)], method="auto")

Importing the package registers the Pillow plugin where Pillow is installed,
so that ``PIL.Image.open("x.tqv")`` opens every image of an archive as a
frame and ``img.save("x.tqv")`` writes one (``tqv.register()`` does it
explicitly).
"""

import importlib.util

from ._errors import ArgumentError, Error, FileError
from ._tqv import Archive, ImageInfo, Picture, Pixels, __version__, encode, status_text

__all__ = [
    "Archive",
    "ArgumentError",
    "Error",
    "FileError",
    "ImageInfo",
    "Picture",
    "Pixels",
    "__version__",
    "encode",
    "open",
    "register",
    "status_text",
]


def open(source, **options):  # noqa: A001 - the package's entry point, as tarfile.open
    """Opens an archive from a path, bytes (or any buffer) or a file object."""
    return Archive(source, **options)


def register():
    """Registers the Pillow plugin (done on import where Pillow is installed)."""
    from . import TqvImagePlugin

    TqvImagePlugin.register()


if importlib.util.find_spec("PIL") is not None:
    register()
