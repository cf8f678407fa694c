// The TQV library compiled to WebAssembly, in JavaScript terms: open an
// archive held in memory, list its images, decode one as the viewer shows it
// into RGBA bytes, or extract all as the viewer's BMP files. Shared by the
// page's worker (importScripts, after tqv.js) and the node runner (require).
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory();
  else root.TqvLib = factory();
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const LAYOUT_RGBA8 = 0;
  const ERROR_BYTES = 4 + 256;       // tqv_error: int code, char message[256]
  const IMAGE_WORDS = 6;             // tqv_web_image's record

  const TEXT_BYTES = 256;             // the viewer's text buffer

  class TqvError extends Error {
    // code: the viewer's message number (or the library's 100); detail: the
    // library's one-line account of what was wrong.
    constructor(code, detail) {
      super(detail || String(code));
      this.name = 'TqvError';
      this.code = code;
      this.detail = detail || '';
    }

  }

  class Archive {
    constructor(lib, handle, dataPtr) {
      this.lib = lib;
      this.handle = handle;
      this.dataPtr = dataPtr;
      this.count = lib.m._tqv_image_count(handle);
    }

    // {width, height, bpp, flags, pixelBytes, method} of image `index`.
    image(index) {
      const m = this.lib.m;
      const out = m._malloc(4 * IMAGE_WORDS);
      try {
        this.lib.call((err) => m._tqv_web_image(this.handle, index, out, err));
        const w = new Uint32Array(m.HEAPU8.buffer, out, IMAGE_WORDS).slice();
        return { width: w[0], height: w[1], bpp: w[2], flags: w[3], pixelBytes: w[4], method: m.UTF8ToString(w[5]) };
      } finally {
        m._free(out);
      }
    }

    // The viewer's window title of image `index`, the archive being called `name`.
    title(index, name) {
      const m = this.lib.m;
      return this.lib.withString(name, (namePtr) => this.lib.withText((out) =>
        this.lib.call((err) => m._tqv_web_title(this.handle, index, namePtr, out, TEXT_BYTES, err))));
    }

    // The pixels of image `index` as the viewer shows them: R, G, B, A per
    // pixel, rows top to bottom, tight.
    decodeRgba(index) {
      const m = this.lib.m;
      const size = m._tqv_buffer_size(this.handle, index, LAYOUT_RGBA8, 0);
      if (!size) throw new TqvError(7, 'the image does not fit this heap');
      const buf = m._malloc(size);
      if (!buf) throw new TqvError(7, 'no room for the decoded image');
      try {
        this.lib.call((err) => m._tqv_decode_into(this.handle, index, LAYOUT_RGBA8, buf, size, 0, 0, err));
        return m.HEAPU8.slice(buf, buf + size);
      } finally {
        m._free(buf);
      }
    }

    close() {
      if (!this.handle) return;
      this.lib.m._tqv_close(this.handle);
      this.lib.m._free(this.dataPtr);
      this.handle = 0;
    }
  }

  class Tqv {
    constructor(module) {
      this.m = module;
    }

    version() {
      return this.m.UTF8ToString(this.m._tqv_version());
    }

    // The viewer's text of message `code` for the archive called `name`;
    // the library's own account for a status that is not one of the viewer's.
    message(code, name, detail) {
      const text = this.withString(name, (namePtr) => this.withText((out) => this.m._tqv_web_message(code, namePtr, out, TEXT_BYTES)));
      return text || detail || `error ${code}`;
    }

    // Runs fn(pointer) with `text` as a NUL-terminated UTF-8 string in the heap.
    withString(text, fn) {
      const bytes = new TextEncoder().encode(text);
      const ptr = this.m._malloc(bytes.length + 1);
      this.m.HEAPU8.set(bytes, ptr);
      this.m.HEAPU8[ptr + bytes.length] = 0;
      try {
        return fn(ptr);
      } finally {
        this.m._free(ptr);
      }
    }

    // Runs fn(pointer) on a text buffer of the viewer's size and returns its string.
    withText(fn) {
      const ptr = this.m._malloc(TEXT_BYTES);
      this.m.HEAPU8[ptr] = 0;
      try {
        fn(ptr);
        return this.m.UTF8ToString(ptr);
      } finally {
        this.m._free(ptr);
      }
    }

    // Runs fn(errorPointer); throws a TqvError when it returns a status other than 0.
    call(fn) {
      const m = this.m;
      const err = m._malloc(ERROR_BYTES);
      m.HEAPU8.fill(0, err, err + ERROR_BYTES);
      try {
        const status = fn(err);
        if (status !== 0) {
          const detail = m.UTF8ToString(err + 4);
          throw new TqvError(status, detail);
        }
      } finally {
        m._free(err);
      }
    }

    // Copies `bytes` (a Uint8Array) into the module's heap.
    copyIn(bytes) {
      const ptr = this.m._malloc(Math.max(1, bytes.length));
      if (!ptr) throw new TqvError(7, 'no room for the archive');
      this.m.HEAPU8.set(bytes, ptr);
      return ptr;
    }

    // Opens the archive in `bytes`; the caller closes it.
    open(bytes) {
      const m = this.m;
      const data = this.copyIn(bytes);
      let handle = 0;
      try {
        this.call((err) => {
          handle = m._tqv_web_open(data, bytes.length, err);
          return handle ? 0 : m.HEAP32[err >> 2] || 4;
        });
      } catch (e) {
        m._free(data);
        throw e;
      }
      return new Archive(this, handle, data);
    }

    // Decodes every image of the archive in `bytes` to the viewer's BMP
    // file, handing each to onBmp(index, count, bytes) in archive order; it
    // may return false to stop. The bytes are the module's: copy to keep.
    extractBmp(bytes, onBmp) {
      const m = this.m;
      const data = this.copyIn(bytes);
      // An exception of onBmp stops the decoder cleanly and is thrown here.
      let thrown = null;
      m.onBmp = (index, count, bmp) => {
        try {
          return onBmp(index, count, bmp) !== false;
        } catch (e) {
          thrown = e;
          return false;
        }
      };
      try {
        this.call((err) => m._tqv_web_extract_bmp(data, bytes.length, err));
      } finally {
        m.onBmp = null;
        m._free(data);
      }
      if (thrown) throw thrown;
    }
  }

  // Loads the module: createModule is tqv.js's factory; options go to it
  // (wasmBinary, locateFile).
  async function load(createModule, options) {
    return new Tqv(await createModule(options || {}));
  }

  return { load, Tqv, TqvError };
});
