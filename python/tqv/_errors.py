"""Exceptions of the tqv package."""


class Error(Exception):
    """An error of the TQV library.

    ``code`` is the viewer's message number (3 bad archive, 4 read error,
    5 write error, 6 cannot open, 7 out of memory, 8 no images, 9 archived
    raw image) or one of the library's own (100 invalid argument, 101 cannot
    encode); ``message`` is the one-line text.
    """

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message

    def __str__(self):
        return self.message

    def __reduce__(self):
        return type(self), (self.code, self.message)


class FileError(Error, OSError):
    """An archive that cannot be opened, read, decoded or written."""


class ArgumentError(Error, ValueError):
    """A request the library refuses: an image it cannot code with the
    method asked for, a layout the image has not, a bad picture."""
