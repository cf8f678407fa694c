// The `tqv._tqv` extension: archives opened from a path or from bytes,
// images decoded as the viewer shows them into buffers that NumPy and Pillow
// read in place, and pictures encoded into archives. Only the public library
// is used (its C face for decoding, its C++ face for encoding); the Python
// lock is released while the library works, so that threads decode in
// parallel.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tqv/tqv.h"
#include "tqv/tqv_c.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- errors

// The exception classes live in tqv/_errors.py (an OSError subclass for what
// concerns the file cannot be made with pybind11's single-base exceptions).
py::object errorClass(const char* name) { return py::module_::import("tqv._errors").attr(name); }

// Raises the status as tqv.ArgumentError (a request refused) or
// tqv.FileError (anything about the archive; `filename` where it has one).
[[noreturn]] void raise(int code, const std::string& message, const py::object& filename = py::none()) {
    // Codes from the C and the C++ face are both compared with the C++ constants, so the two faces
    // must number these statuses alike.
    const bool refused = code == tqv::kStatusInvalidArgument || code == tqv::kStatusCannotEncode;
    py::object exc = errorClass(refused ? "ArgumentError" : "FileError")(code, message);
    // The exception class is called with code and message alone, so the file name is attached
    // afterwards, and just on FileError. It is None when the caller had no path to give.
    if (!refused) exc.attr("filename") = filename;
    // error_already_set picks up the Python error that is current when it is constructed, so the
    // error has to be set first. Both steps need the Python lock, which is why callers raise after
    // their unlocked block has ended.
    PyErr_SetObject(exc.get_type().ptr(), exc.ptr());
    throw py::error_already_set();
}

// Carries no file name, so a FileError raised this way has filename None; the path branch of
// Archive's constructor uses the longer form instead.
[[noreturn]] void raise(const tqv_error& err) { raise(err.code, err.message); }

[[noreturn]] void raise(const tqv::Status& s) { raise(s.code, s.message); }

// ---------------------------------------------------------------- buffers

// A contiguous view of a Python object's memory, released with the object.
class View {
public:
    // Both request kinds ask for one contiguous run of bytes, so an object with strided memory is
    // refused by its exporter, as is a read-only one when writable is set. If the request fails
    // the constructor throws and the destructor does not run, so a buffer that was not acquired is
    // not released.
    View(py::handle obj, bool writable) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
    }
    // Releasing needs the Python lock. A View must therefore be declared before any
    // gil_scoped_release in the same scope, so that the lock is back when this runs.
    ~View() { PyBuffer_Release(&view_); }
    // A copy would release the same Py_buffer a second time.
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    std::uint8_t* data() const { return static_cast<std::uint8_t*>(view_.buf); }
    // Counts bytes, whatever the item size of the exporting object.
    std::size_t size() const { return std::size_t(view_.len); }

private:
    Py_buffer view_{};
};

// ---------------------------------------------------------------- layouts

struct LayoutName {
    tqv_layout layout;
    const char* name;
    int channels;
};

// The first entry doubles as the fallback of layoutOf, so its position matters. The channel counts
// decide the shape and stride that Pixels reports.
constexpr LayoutName kLayouts[] = {
    {TQV_LAYOUT_RGBA8, "rgba", 4},
    {TQV_LAYOUT_RGB8, "rgb", 3},
    {TQV_LAYOUT_GRAY8, "gray", 1},
    {TQV_LAYOUT_INDEXED8, "indexed", 1},
};

const LayoutName& layoutOf(tqv_layout l) {
    for (const auto& n : kLayouts)
        if (n.layout == l) return n;
    // A value outside the table is described as rgba with 4 channels rather than raising;
    // layoutNamed, which takes user input, raises instead.
    return kLayouts[0];
}

// The match is exact and case-sensitive: "rgb" is found, "RGB" raises ValueError.
const LayoutName& layoutNamed(const std::string& s) {
    for (const auto& n : kLayouts)
        if (s == n.name) return n;
    throw py::value_error("unknown layout '" + s + "' (rgba, rgb, gray, indexed)");
}

// ---------------------------------------------------------------- decoded pixels

// One decoded image: rows top to bottom, tight, as a (height, width) or
// (height, width, channels) array of bytes through the buffer protocol.
struct Pixels {
    std::uint32_t width = 0, height = 0;
    tqv_layout layout = TQV_LAYOUT_RGBA8;
    // Sole owner of the pixels, which makes Pixels movable but not copyable. Views taken through
    // the buffer protocol point straight into this memory, so it must not be replaced once the
    // object has been handed to Python.
    std::unique_ptr<std::uint8_t[]> data;
    // Bytes of pixel data. It can be 0 while data still points to a one-byte allocation.
    std::size_t size = 0;
    std::vector<std::uint8_t> palette;  // RGB triples, for the indexed layout

    int channels() const { return layoutOf(layout).channels; }
};

// ---------------------------------------------------------------- archives

struct ImageInfo {
    std::size_t index = 0;
    tqv_image_info c{};
    // A string of its own, so that the listing does not lean on the pointer inside c.
    std::string method;
};

// The library's handle, shared with every decode in flight so that closing
// the archive while another thread decodes frees it only after that decode.
struct Handle {
    tqv_archive* archive = nullptr;
    ~Handle() { tqv_close(archive); }
};

class Archive {
public:
    Archive(py::object source, unsigned threads, std::uint64_t memoryCap) {
        tqv_options options;
        // Initialised before the two assignments below, so that these override what the library
        // puts there.
        tqv_options_init(&options);
        options.threads = threads;
        options.memory_cap = memoryCap;
        // Kept because decode() allocates the output buffer itself and holds it to the same cap.
        memoryCap_ = memoryCap;
        // Held locally until opening has succeeded. If anything below throws, the constructor
        // leaves no half-open member behind, and the Handle's destructor runs on the way out.
        auto handle = std::make_shared<Handle>();
        tqv_error err{};
        int status;
        py::module_ os = py::module_::import("os");
        // The order of the tests decides how a source is read: a str or path-like object names a
        // file, then anything with read() is treated as a file object, and the rest must offer the
        // buffer protocol. Python bytes therefore count as archive contents, not as a path.
        if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
            name_ = py::str(os.attr("fspath")(source));
            // fsencode gives the path in the file system's encoding. Copying it into a std::string
            // lets the C call use it while the Python lock is released.
            const std::string path = py::bytes(os.attr("fsencode")(source));
            {
                py::gil_scoped_release unlocked;
                status = tqv_open_file(path.c_str(), &options, &handle->archive, &err);
            }
            // Raised here rather than at the shared check below so that the exception carries the
            // path; after this branch that later check can fail for in-memory sources alone.
            if (status != TQV_OK) raise(err.code, err.message, py::str(name_));
        } else {
            if (py::hasattr(source, "read")) {
                name_ = py::hasattr(source, "name") ? py::str(source.attr("name")) : py::str("<file>");
                // Reads from the object's current position, not from its start. A file opened in
                // text mode returns str, which offers no buffer, so the View below raises
                // TypeError.
                source = source.attr("read")();
            } else {
                name_ = "<memory>";
            }
            // The library reads the bytes in place while the archive is
            // open: keep an immutable copy (bytes are kept as they are).
            if (!py::isinstance<py::bytes>(source)) {
                // The copy freezes the contents: a bytearray changed by the caller afterwards does
                // not affect the archive. The view ends with this block, which frees the caller's
                // object for resizing again.
                View v(source, false);
                source = py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
            }
            // Stored before its address is taken, so the pointer obtained next refers to memory
            // owned by this object and not by a local variable.
            bytes_ = source;
            char* data = nullptr;
            Py_ssize_t size = 0;
            // Yields a pointer into the bytes object rather than a copy, with the length given
            // separately, so zero bytes in the data do not cut it short.
            PyBytes_AsStringAndSize(bytes_.ptr(), &data, &size);
            // Lasts until the end of the else block; the lock is held again when the status is
            // turned into an exception.
            py::gil_scoped_release unlocked;
            status = tqv_open_memory(data, std::size_t(size), &options, &handle->archive, &err);
        }
        if (status != TQV_OK) raise(err);
        handle_ = std::move(handle);
    }

    std::size_t count() const { return tqv_image_count(handle().get()->archive); }

    // The index is unsigned, so a negative Python index does not count from the end: argument
    // conversion refuses it. Indexes past the last image raise IndexError through checkIndex
    // instead of a library status.
    ImageInfo info(std::size_t index) const {
        auto h = handle();
        checkIndex(index);
        ImageInfo i;
        i.index = index;
        tqv_error err{};
        if (tqv_get_image_info(h->archive, index, &i.c, &err) != TQV_OK) raise(err);
        // A std::string must not be built from a null pointer, so a missing name becomes the empty
        // string.
        i.method = i.c.method ? i.c.method : "";
        return i;
    }

    // Decodes image `index` into a buffer of its own, without the Python
    // lock.
    Pixels decode(std::size_t index, const py::object& layoutName) const {
        // Taken first: it raises on a closed archive, and the local reference keeps the library's
        // handle alive through the unlocked decode below.
        auto h = handle();
        Pixels px;
        px.layout = chosenLayout(index, layoutName);
        // 0 for an image of no pixels as for a layout it does not take: the
        // decode itself tells them apart.
        px.size = tqv_buffer_size(h->archive, index, px.layout, 0);
        // Checked before allocating, with equality allowed. Under the default cap of 4294967296
        // bytes, a 40000x30000 image needs 4800000000 bytes as rgba and is refused here, while its
        // 3600000000 bytes as rgb pass this check.
        if (px.size > memoryCap_) raise(TQV_E_NO_MEMORY, tqv_status_text(TQV_E_NO_MEMORY));
        tqv_image_info info{};
        tqv_get_image_info(h->archive, index, &info, nullptr);
        px.width = info.width;
        px.height = info.height;
        // The nothrow form lets a failed allocation be reported as the library's out-of-memory
        // status. Asking for at least one byte keeps the pointer non-null for an image of size 0,
        // so a null pointer below means failure. The memory is not zeroed; it is returned to
        // Python after a successful decode.
        px.data.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(px.size, 1)]);
        if (!px.data) raise(TQV_E_NO_MEMORY, tqv_status_text(TQV_E_NO_MEMORY));
        // Room for 256 RGB triples, the largest count computed below.
        std::uint8_t palette[768];
        tqv_error err{};
        int status;
        {
            py::gil_scoped_release unlocked;
            status = tqv_decode_into(h->archive, index, px.layout, px.data.get(), px.size, 0, palette, &err);
        }
        if (status != TQV_OK) raise(err);
        if (px.layout == TQV_LAYOUT_INDEXED8) {
            // The palette has two to the power of the depth entries, with the exponent held at 8
            // so the copy stays inside the 768 bytes. A 4-bit image gives 16 entries and 48 bytes;
            // an 8-bit one gives 256 entries and 768 bytes.
            const std::size_t entries = std::size_t(1) << std::min<std::uint32_t>(info.bits_per_pixel, 8);
            px.palette.assign(palette, palette + 3 * entries);
        }
        return px;
    }

    // Decodes image `index` into the caller's writable buffer (tight rows);
    // returns the RGB palette for the indexed layout, else None.
    py::object decodeInto(std::size_t index, const py::object& out, const py::object& layoutName) const {
        // The local reference spans the unlocked section, as in decode(). There is no check
        // against memoryCap_ here because the output memory belongs to the caller.
        auto h = handle();
        const tqv_layout layout = chosenLayout(index, layoutName);
        const std::size_t need = tqv_buffer_size(h->archive, index, layout, 0);
        // Declared outside the unlocked block so that it is released with the lock held. While it
        // exists, a bytearray cannot be resized, which keeps the pointer valid during the decode.
        View v(out, true);
        // A larger buffer is accepted. When need is 0 this test passes for any buffer, and the
        // status of the decode call decides the outcome.
        if (v.size() < need)
            throw py::value_error("buffer of " + std::to_string(v.size()) + " bytes, image needs " + std::to_string(need));
        std::uint8_t palette[768];
        tqv_error err{};
        int status;
        {
            py::gil_scoped_release unlocked;
            status = tqv_decode_into(h->archive, index, layout, need ? v.data() : nullptr, v.size(), 0, palette, &err);
        }
        if (status != TQV_OK) raise(err);
        if (layout != TQV_LAYOUT_INDEXED8) return py::none();
        // Fetched for the indexed layout alone, since the depth is needed just to trim the palette
        // to its real number of entries.
        tqv_image_info info{};
        tqv_get_image_info(h->archive, index, &info, nullptr);
        const std::size_t entries = std::size_t(1) << std::min<std::uint32_t>(info.bits_per_pixel, 8);
        return py::bytes(reinterpret_cast<const char*>(palette), 3 * entries);
    }

    void close() {
        handle_.reset();
        bytes_ = py::object();
    }

    // A null handle_ is the closed state; there is no separate flag to keep in step.
    bool closed() const { return !handle_; }
    const std::string& name() const { return name_; }

private:
    // Returns a shared reference rather than a raw pointer. Methods keep it in a local for as long
    // as they use the archive, because handle_ may be reset by another thread while the lock is
    // released.
    std::shared_ptr<Handle> handle() const {
        if (!handle_) throw py::value_error("I/O operation on closed archive");
        return handle_;
    }

    void checkIndex(std::size_t index) const {
        // Uses handle_ directly, so callers must have gone through handle() first, without giving
        // up the Python lock in between.
        const std::size_t n = tqv_image_count(handle_->archive);
        if (index >= n)
            throw py::index_error("image " + std::to_string(index) + " of an archive of " + std::to_string(n) +
                                  (n == 1 ? " image" : " images"));
    }

    tqv_layout chosenLayout(std::size_t index, const py::object& layoutName) const {
        if (!layoutName.is_none()) {
            // With a named layout the index is checked here, so a bad index is reported before a
            // bad name. Whether the image can be given in that layout is left to the decode.
            checkIndex(index);
            return layoutNamed(layoutName.cast<std::string>()).layout;
        }
        // info() makes its own index check before the natural layout is read.
        return info(index).c.natural_layout;
    }

    std::shared_ptr<Handle> handle_;
    std::uint64_t memoryCap_ = 0;
    // Owner of the memory the library reads for an in-memory archive; a null object when the
    // archive came from a path.
    py::object bytes_;
    std::string name_;
};

// ---------------------------------------------------------------- pictures to encode

// A picture in the archive's own layout, made from pixels in Pillow's raw
// modes: '1' (rows of packed bits, top bit first, 1 = white), 'L', 'P' (with
// an RGB palette), 'RGB', 'RGBA'.
tqv::Picture pictureFrom(const std::string& mode, std::uint32_t width, std::uint32_t height, const py::object& data,
                         const py::object& palette) {
    // Must precede the casts below: a width of 65536 would become 0 in 16 bits. It also rules out
    // empty pictures.
    if (width < 1 || width > 0xFFFF || height < 1 || height > 0xFFFF)
        raise(tqv::kStatusInvalidArgument, "width and height must be 1 to 65535");
    tqv::Picture p;
    p.width = std::uint16_t(width);
    p.height = std::uint16_t(height);
    int inBytes;  // bytes per pixel of the input, 0 for packed bits
    if (mode == "1") {
        p.bitsPerPixel = 1;
        p.hasPalette = true;
        // Entry 0 is black and entry 1 white, matching the input's 1 = white, so the packed bits
        // can be copied without inversion.
        p.palette = {0, 0, 0, 255, 255, 255};
        inBytes = 0;
    } else if (mode == "L") {
        p.bitsPerPixel = 8;
        p.grayscale = true;
        inBytes = 1;
    } else if (mode == "P") {
        p.bitsPerPixel = 8;
        p.hasPalette = true;
        inBytes = 1;
    } else if (mode == "RGB") {
        p.bitsPerPixel = 24;
        inBytes = 3;
    } else if (mode == "RGBA") {
        p.bitsPerPixel = 32;
        inBytes = 4;
    } else {
        throw py::value_error("cannot encode mode '" + mode + "' (1, L, P, RGB, RGBA)");
    }
    if (mode == "P") {
        // Starts as 256 black entries, so a shorter palette, or none at all, still leaves every
        // possible 8-bit index with a colour.
        p.palette.assign(768, 0);
        if (!palette.is_none()) {
            View pal(palette, false);
            if (pal.size() > 768 || pal.size() % 3) throw py::value_error("palette must be up to 256 RGB triples");
            // Swaps red and blue: the input triple 10, 20, 30 is stored as 30, 20, 10. Writing the
            // bound as k + 2 < size avoids an unsigned underflow when the palette is empty.
            for (std::size_t k = 0; k + 2 < pal.size(); k += 3) {
                p.palette[k] = pal.data()[k + 2];
                p.palette[k + 1] = pal.data()[k + 1];
                p.palette[k + 2] = pal.data()[k];
            }
        }
    } else if (!palette.is_none()) {
        // Also covers mode '1', whose two-entry palette is fixed above.
        throw py::value_error("only mode 'P' takes a palette");
    }
    // Length of a tight input row. A width of 10 gives 30 bytes for RGB and (10 + 7) / 8 = 2 bytes
    // for packed bits. The archive's own stride is computed separately, and the row copy relies on
    // it being at least this long.
    const std::size_t inStride = inBytes ? std::size_t(width) * inBytes : (std::size_t(width) + 7) / 8;
    View v(data, false);
    // An exact match is required, so the loop below can step through the rows without further
    // bounds checks and a wrong size is not silently cut off.
    if (v.size() != inStride * height)
        throw py::value_error("mode '" + mode + "' " + std::to_string(width) + "x" + std::to_string(height) +
                              " needs " + std::to_string(inStride * height) + " bytes, got " + std::to_string(v.size()));
    p.stride = tqv::pictureStride(p.width, p.bitsPerPixel);
    const std::uint8_t* src = v.data();
    // Nothing below touches Python objects; it works on plain memory kept alive by v. Being
    // declared after v, this guard is destroyed first and retakes the lock before the buffer is
    // released.
    py::gil_scoped_release unlocked;
    // Zero filling gives any row bytes past the input's length a fixed value, so equal pictures
    // hold equal pixel bytes.
    p.pixels.assign(std::size_t(p.stride) * height, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* s = src + y * inStride;
        std::uint8_t* d = p.pixels.data() + std::size_t(y) * p.stride;
        // Takes in the packed mode (0) and the one-byte modes (1), whose bytes are stored as
        // given.
        if (inBytes < 3) {
            std::memcpy(d, s, inStride);
        } else {
            // Colour pixels are stored blue, green, red (then alpha).
            for (std::uint32_t x = 0; x < width; ++x, s += inBytes, d += inBytes) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                if (inBytes == 4) d[3] = s[3];
            }
        }
    }
    return p;
}

// A picture given in the archive's own layout (any depth 1 to 63; colour
// bytes blue, green, red; packed rows below 8 bits).
tqv::Picture pictureRaw(std::uint32_t width, std::uint32_t height, int bitsPerPixel, const py::object& data,
                        const py::object& palette, bool grayscale) {
    if (width < 1 || width > 0xFFFF || height < 1 || height > 0xFFFF)
        raise(tqv::kStatusInvalidArgument, "width and height must be 1 to 65535");
    tqv::Picture p;
    p.width = std::uint16_t(width);
    p.height = std::uint16_t(height);
    p.bitsPerPixel = bitsPerPixel;
    p.grayscale = grayscale;
    // Comes before the stride is computed, so pictureStride is called with a depth in range.
    if (bitsPerPixel < 1 || bitsPerPixel > 63) raise(tqv::kStatusInvalidArgument, "bits per pixel must be 1 to 63");
    p.stride = tqv::pictureStride(p.width, bitsPerPixel);
    View v(data, false);
    // Rows must already have the archive's stride, including whatever it adds beyond the pixels;
    // this differs from pictureFrom, which takes tight rows and spaces them out itself.
    if (v.size() != std::size_t(p.stride) * height)
        throw py::value_error(std::to_string(bitsPerPixel) + "-bit " + std::to_string(width) + "x" +
                              std::to_string(height) + " needs " + std::to_string(std::size_t(p.stride) * height) +
                              " bytes, got " + std::to_string(v.size()));
    p.pixels.assign(v.data(), v.data() + v.size());
    if (!palette.is_none()) {
        View pal(palette, false);
        // Whatever palette is passed marks the picture as having one. Its bytes go in unchanged,
        // without the red and blue swap or the padding to 256 entries that pictureFrom does for
        // mode 'P'.
        p.hasPalette = true;
        p.palette.assign(pal.data(), pal.data() + pal.size());
    }
    return p;
}

// Several spellings share a method. The hyphenated ones equal the names payloadMethodName gives,
// so a listed "mode-1" can be passed back to encode().
const std::pair<const char*, tqv::PackMethod> kMethods[] = {
    {"auto", tqv::PackMethod::Auto},   {"stored", tqv::PackMethod::Stored}, {"context", tqv::PackMethod::ContextModel},
    {"context-model", tqv::PackMethod::ContextModel}, {"match", tqv::PackMethod::Match},
    {"mode1", tqv::PackMethod::Mode1}, {"mode-1", tqv::PackMethod::Mode1}, {"mode2", tqv::PackMethod::Mode2},
    {"mode-2", tqv::PackMethod::Mode2},
};

tqv::PackMethod methodNamed(const std::string& s) {
    for (const auto& [name, m] : kMethods)
        if (s == name) return m;
    throw py::value_error("unknown method '" + s + "' (auto, stored, context, match, mode1, mode2)");
}

py::bytes encode(const py::sequence& pictures, const std::string& method, bool perChannel, unsigned threads,
                 std::uint64_t memoryCap) {
    tqv::EncodeOptions options;
    // Resolved before the pictures are copied, so an unknown method fails early.
    options.method = methodNamed(method);
    options.perChannel = perChannel;
    options.threads = threads;
    options.memoryCap = memoryCap;
    std::vector<tqv::Picture> all;
    all.reserve(pictures.size());
    for (const py::handle item : pictures) {
        // An explicit test, so that a wrong item raises a TypeError naming its type instead of a
        // general cast failure.
        if (!py::isinstance<tqv::Picture>(item))
            throw py::type_error("encode takes tqv.Picture objects, not " + std::string(py::str(item.get_type().attr("__name__"))));
        // Copies the picture, pixels included. The encoder then works on data that no Python
        // thread can change or free while the lock is released, at the price of holding the pixels
        // twice.
        all.push_back(item.cast<const tqv::Picture&>());
    }
    std::vector<std::uint8_t> archive;
    tqv::Status s;
    {
        py::gil_scoped_release unlocked;
        s = tqv::encodeArchive(all, options, &archive);
    }
    // A Status converts to true on success; the exception is raised after the lock has been
    // retaken.
    if (!s) raise(s);
    return py::bytes(reinterpret_cast<const char*>(archive.data()), archive.size());
}

// Joins the set flags with a bar, in table order, as in "palette|indexed". Bits without a name are
// left out, and "0" stands for no named flag.
std::string flagsText(std::uint32_t flags) {
    std::string s;
    const std::pair<std::uint32_t, const char*> names[] = {{TQV_IMAGE_PALETTE, "palette"}, {TQV_IMAGE_GRAY, "gray"},
                                                           {TQV_IMAGE_ALPHA, "alpha"},     {TQV_IMAGE_INDEXED, "indexed"},
                                                           {TQV_IMAGE_RAW, "raw"}};
    for (const auto& [bit, name] : names)
        if (flags & bit) s += std::string(s.empty() ? "" : "|") + name;
    return s.empty() ? "0" : s;
}

}  // namespace

// The name given here forms the module's init symbol and must equal the name the extension is
// imported under.
PYBIND11_MODULE(_tqv, m) {
    m.doc() = "TQV lossless image archives: open, list, decode as the viewer shows, encode";
    m.attr("__version__") = tqv_version();
    // Widened before the shift: 4 shifted by 30 is 4294967296, which does not fit in 32 bits.
    constexpr std::uint64_t kDefaultCap = std::uint64_t(4) << 30;

    py::class_<ImageInfo>(m, "ImageInfo", "What the block header of one image says, before any decoding.")
        .def_readonly("index", &ImageInfo::index)
        .def_property_readonly("width", [](const ImageInfo& i) { return i.c.width; })
        .def_property_readonly("height", [](const ImageInfo& i) { return i.c.height; })
        .def_property_readonly("size", [](const ImageInfo& i) { return py::make_tuple(i.c.width, i.c.height); })
        .def_property_readonly("bits_per_pixel", [](const ImageInfo& i) { return i.c.bits_per_pixel; })
        .def_property_readonly("flags", [](const ImageInfo& i) { return i.c.flags; })
        .def_property_readonly("has_palette", [](const ImageInfo& i) { return bool(i.c.flags & TQV_IMAGE_PALETTE); })
        .def_property_readonly("gray", [](const ImageInfo& i) { return bool(i.c.flags & TQV_IMAGE_GRAY); })
        .def_property_readonly("alpha", [](const ImageInfo& i) { return bool(i.c.flags & TQV_IMAGE_ALPHA); })
        .def_property_readonly("indexed", [](const ImageInfo& i) { return bool(i.c.flags & TQV_IMAGE_INDEXED); })
        .def_property_readonly("raw", [](const ImageInfo& i) { return bool(i.c.flags & TQV_IMAGE_RAW); })
        .def_property_readonly("layout", [](const ImageInfo& i) { return layoutOf(i.c.natural_layout).name; })
        .def_readonly("method", &ImageInfo::method)
        .def_property_readonly("block_offset", [](const ImageInfo& i) { return i.c.block_offset; })
        .def_property_readonly("payload_size", [](const ImageInfo& i) { return i.c.payload_size; })
        .def("__repr__", [](const ImageInfo& i) {
            // Gives text such as <tqv.ImageInfo 0: 640x480, 24 bits, 0, match>, where the lone 0
            // is flagsText with no named flag set.
            return "<tqv.ImageInfo " + std::to_string(i.index) + ": " + std::to_string(i.c.width) + "x" +
                   std::to_string(i.c.height) + ", " + std::to_string(i.c.bits_per_pixel) + " bits, " +
                   flagsText(i.c.flags) + ", " + i.method + ">";
        });

    // The buffer_protocol tag is required for def_buffer below to take effect.
    py::class_<Pixels>(m, "Pixels", py::buffer_protocol(),
                       "A decoded image: tight rows of bytes, read in place through the buffer protocol\n"
                       "(numpy.asarray gives a (height, width) or (height, width, channels) array).")
        .def_readonly("width", &Pixels::width)
        .def_readonly("height", &Pixels::height)
        .def_property_readonly("size", [](const Pixels& p) { return py::make_tuple(p.width, p.height); })
        .def_property_readonly("layout", [](const Pixels& p) { return layoutOf(p.layout).name; })
        .def_property_readonly("channels", &Pixels::channels)
        .def_property_readonly("stride", [](const Pixels& p) { return std::size_t(p.width) * p.channels(); })
        .def_property_readonly("palette",
                               [](const Pixels& p) -> py::object {
                                   if (p.layout != TQV_LAYOUT_INDEXED8) return py::none();
                                   return py::bytes(reinterpret_cast<const char*>(p.palette.data()), p.palette.size());
                               })
        .def("tobytes",
             [](const Pixels& p) { return py::bytes(reinterpret_cast<const char*>(p.data.get()), p.size); })
        .def("__len__", [](const Pixels& p) { return p.size; })
        .def_buffer([](Pixels& p) {
            // Signed 64-bit-capable types are chosen before multiplying, so w * c is not computed
            // in 32 bits.
            const py::ssize_t c = p.channels(), w = p.width, h = p.height;
            // A single channel drops the last axis: 640x480 gray has shape (480, 640) and strides
            // (640, 1), while rgb has shape (480, 640, 3) and strides (1920, 3, 1).
            if (c == 1) return py::buffer_info(p.data.get(), 1, "B", 2, {h, w}, {w, py::ssize_t(1)});
            return py::buffer_info(p.data.get(), 1, "B", 3, {h, w, c}, {w * c, c, py::ssize_t(1)});
        });

    // Registered after ImageInfo and Pixels so that the generated signatures of info and decode
    // show those Python classes. The exit handler returns None, so an exception raised inside a
    // with block still propagates after closing.
    py::class_<Archive>(m, "Archive",
                        "An open archive: from a path (payloads read when their image is decoded),\n"
                        "bytes or any buffer (copied unless bytes), or a file object (read whole).")
        .def(py::init<py::object, unsigned, std::uint64_t>(), py::arg("source"), py::kw_only(), py::arg("threads") = 0,
             py::arg("memory_cap") = kDefaultCap)
        .def("__len__", &Archive::count)
        .def("info", &Archive::info, py::arg("index"))
        .def("decode", &Archive::decode, py::arg("index"), py::arg("layout") = py::none(),
             "Image `index` as the viewer shows it, in its natural layout or the one named\n"
             "('rgba', 'rgb', 'gray', 'indexed'); the Python lock is released meanwhile.")
        .def("decode_into", &Archive::decodeInto, py::arg("index"), py::arg("out"), py::arg("layout") = py::none(),
             "decode() into a writable buffer of tight rows; returns the palette for 'indexed'.")
        .def("close", &Archive::close)
        .def_property_readonly("closed", &Archive::closed)
        .def_property_readonly("name", &Archive::name)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Archive& a, const py::args&) { a.close(); });

    // The constructor is the factory pictureFrom, which converts from Pillow's modes; raw is the
    // second way in, for data already in archive order. Both must be registered through this class
    // for encode() to recognise the objects.
    py::class_<tqv::Picture>(m, "Picture", "An image to encode, held in the archive's own layout.")
        .def(py::init(&pictureFrom), py::arg("mode"), py::arg("width"), py::arg("height"), py::arg("data"),
             py::arg("palette") = py::none())
        .def_static("raw", &pictureRaw, py::arg("width"), py::arg("height"), py::arg("bits_per_pixel"), py::arg("data"),
                    py::kw_only(), py::arg("palette") = py::none(), py::arg("gray") = false)
        .def_readonly("width", &tqv::Picture::width)
        .def_readonly("height", &tqv::Picture::height)
        .def_readonly("bits_per_pixel", &tqv::Picture::bitsPerPixel)
        .def("__repr__", [](const tqv::Picture& p) {
            return "<tqv.Picture " + std::to_string(p.width) + "x" + std::to_string(p.height) + ", " +
                   std::to_string(p.bitsPerPixel) + " bits>";
        });

    m.def("encode", &encode, py::arg("pictures"), py::kw_only(), py::arg("method") = "auto",
          py::arg("per_channel") = false, py::arg("threads") = 0, py::arg("memory_cap") = kDefaultCap,
          "Encodes pictures into the bytes of an archive; the Python lock is released meanwhile.");
    m.def("status_text", [](int code) { return tqv_status_text(code); }, py::arg("code"));
}
