/* The reference vectors through the C interface, compiled as C: every image
 * of every NAME.tqv decoded to RGBA must show the pixels of NAME.<i>.bmp (the
 * file the viewer writes for it, read back through the same colour rules),
 * from memory and from the file alike, in any order of images; the natural
 * layout must show the same pixels; bad archives must give the status their
 * NAME.json expects.
 *
 *     c_vectors VECTORS_DIR
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tqv/tqv_c.h>

/* Runs a decoder over a tree of reference archives and compares what comes out. main passes each
   archive stem to checkArchive, which first looks up the status its JSON expects. An archive
   expected to fail is decoded only until a status other than 0 appears; any other has its images
   compared with their bitmaps, then in the natural layout, then with a decode from the file. A
   mismatch is counted and the run goes on, so one run can report several. The failure count
   decides the exit code, while the image count is only printed. */
static int failures = 0;

/* The do/while makes the macro one statement, so it fits an unbraced if. The first argument must
   be a string literal, because "FAIL: " is joined to it. It only prints and counts: leaving the
   function or loop is up to the caller. */
#define FAIL(...)                           \
    do {                                    \
        fprintf(stderr, "FAIL: " __VA_ARGS__); \
        fputc('\n', stderr);                \
        ++failures;                         \
    } while (0)

/* The caller frees the result. NULL is returned when the file cannot be opened, and *size is then
   left unset. */
static unsigned char* readAll(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data = NULL;
    size_t have = 0, cap = 0, got;
    if (!f) return NULL;
    do {
        /* Growing a full buffer before each read keeps the requested length above zero, so a read
           of 0 means the end of the data or an error, not lack of room. */
        if (have == cap) {
            unsigned char* more = realloc(data, cap = cap ? 2 * cap : 65536);
            if (!more) break;
            data = more;
        }
        got = fread(data + have, 1, cap - have, f);
        have += got;
    } while (got > 0);
    fclose(f);
    *size = have;
    return data ? data : malloc(1);
}

static unsigned le16(const unsigned char* p) { return p[0] | (unsigned)p[1] << 8; }
/* Bytes 78 56 34 12 (hex) give 0x12345678. Building the value byte by byte makes it independent of
   alignment and host byte order. */
static unsigned long le32(const unsigned char* p) { return le16(p) | (unsigned long)le16(p + 2) << 16; }

/* The RGBA pixels a BMP file shows: colour table for 8 bits or fewer (whole
 * pixels from the top bits of each byte; a 3-bit pair in bits 7-5 and 4-2),
 * 5-5-5 for 16 bits, blue, green, red for 24; opaque. */
static unsigned char* bmpRgba(const unsigned char* bmp, size_t size, unsigned* w, unsigned* h) {
    unsigned bits, x, y;
    size_t row, off;
    unsigned char* out;
    /* 54 bytes are the 14-byte file header and the 40-byte info header, which hold all the fields
       read below. */
    if (size < 54 || bmp[0] != 'B' || bmp[1] != 'M') return NULL;
    off = le32(bmp + 10);
    *w = (unsigned)le32(bmp + 18);
    *h = (unsigned)le32(bmp + 22);
    bits = le16(bmp + 28);
    /* Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits take 9 bytes, stored as 12. */
    row = (((size_t)*w * bits + 7) / 8 + 3) & ~(size_t)3;
    /* Two 3-bit pixels share a byte and its two low bits stay unused, so the packed formula is too
       small: 9 pixels need 5 bytes, padded to 8, where 27 packed bits would give 4. */
    if (bits == 3) row = ((((size_t)*w + 1) / 2) + 3) & ~(size_t)3;
    /* At 5 to 7 bits a pixel has a whole byte to itself. */
    if (bits > 4 && bits < 8) row = ((size_t)*w + 3) & ~(size_t)3;
    if (off + row * *h > size) return NULL;
    /* The extra byte keeps the request above zero for an image without pixels, since malloc(0) may
       return NULL and would look like a failure. */
    out = malloc((size_t)*w * *h * 4 + 1);
    for (y = 0; y < *h; ++y) {
        /* A bitmap stores its bottom row first, so output row 0 comes from the last stored row. */
        const unsigned char* r = bmp + off + (size_t)(*h - 1 - y) * row;
        for (x = 0; x < *w; ++x) {
            unsigned char* o = out + ((size_t)y * *w + x) * 4;
            o[3] = 255;
            if (bits <= 8) {
                unsigned per = bits == 1 ? 8 : bits == 2 ? 4 : bits <= 4 ? 2 : 1;
                unsigned k = x % per, b = r[x / per];
                /* At 4 bits, byte 0xA7 gives index 10 for k = 0 (shift 4) and 7 for k = 1 (shift
                   0). Above 4 bits the index is the top of the byte, so at 5 bits 0xF8 gives 31. */
                unsigned i = bits > 4 ? b >> (8 - bits) : (b >> (8 - bits * (k + 1))) & ((1u << bits) - 1);
                /* Colour table entries are four bytes, blue first, and start right after the
                   headers. */
                const unsigned char* c = bmp + 54 + 4 * i;
                o[0] = c[2], o[1] = c[1], o[2] = c[0];
            } else if (bits == 16) {
                unsigned v = le16(r + 2 * x);
                /* Each 5-bit field lands in the top of its byte with the low three bits zero, so a
                   full 31 becomes 248, not 255. */
                o[0] = (unsigned char)((v >> 7) & 0xF8);
                o[1] = (unsigned char)((v >> 2) & 0xF8);
                o[2] = (unsigned char)((v << 3) & 0xF8);
            } else {
                const unsigned char* p = r + x * (bits / 8);
                o[0] = p[2], o[1] = p[1], o[2] = p[0];
            }
        }
    }
    return out;
}

/* The message number NAME.json expects, or 0. */
static int expectedFatal(const char* json) {
    size_t n;
    unsigned char* text = readAll(json, &n);
    const char* at;
    int fatal = 0;
    /* No JSON means no expected failure, so the archive must then decode completely. */
    if (!text) return 0;
    text = realloc(text, n + 1);
    text[n] = 0;
    at = strstr((const char*)text, "\"expected_fatal\"");
    /* atoi skips blanks and gives 0 for text that is not a number, so a null value also means no
       failure is expected. */
    if (at && (at = strchr(at, ':'))) fatal = atoi(at + 1);
    free(text);
    return fatal;
}

/* The natural layout of image i, turned into RGBA, equals `rgba`. */
static void checkNatural(const tqv_archive* a, size_t i, const unsigned char* rgba, const char* name) {
    tqv_image_info info;
    tqv_error err;
    unsigned char palette[768];
    size_t bpp, stride, x, y, size;
    unsigned char* buf;
    if (tqv_get_image_info(a, i, &info, &err) != 0) {
        FAIL("%s #%zu: info: %s", name, i, err.message);
        return;
    }
    bpp = info.natural_layout == TQV_LAYOUT_RGBA8 ? 4 : info.natural_layout == TQV_LAYOUT_RGB8 ? 3 : 1;
    stride = info.width * bpp + 3; /* rows apart by more than they hold */
    size = tqv_buffer_size(a, i, info.natural_layout, stride);
    /* The last row counts with its full stride too: 5 x 2 pixels of RGB8 have stride 18 and need
       36 bytes. */
    if (size != stride * info.height) FAIL("%s #%zu: buffer size %zu", name, i, size);
    buf = malloc(size + 1);
    if (tqv_decode_into(a, i, info.natural_layout, buf, size, stride, palette, &err) != 0) {
        FAIL("%s #%zu: natural layout: %s", name, i, err.message);
        free(buf);
        return;
    }
    for (y = 0; y < info.height; ++y)
        for (x = 0; x < info.width; ++x) {
            const unsigned char* p = buf + y * stride + x * bpp;
            const unsigned char* want = rgba + (y * info.width + x) * 4;
            /* Starts as an opaque grey. An index is then replaced by its palette colour, and RGB8
               or RGBA8 bytes overwrite the first 3 or 4, so only RGBA8 brings its own alpha. */
            unsigned char got[4] = {p[0], p[0], p[0], 255};
            if (info.natural_layout == TQV_LAYOUT_INDEXED8) memcpy(got, palette + 3 * p[0], 3);
            if (bpp >= 3) memcpy(got, p, bpp);
            if (memcmp(got, want, 4) != 0) {
                FAIL("%s #%zu: natural layout %d differs at %zu,%zu", name, i, (int)info.natural_layout, x, y);
                free(buf);
                return;
            }
        }
    free(buf);
}

static size_t images = 0;

static void checkArchive(const char* dir, const char* stem) {
    char path[8192], bmpPath[8192];
    size_t size, count, i, bmpSize;
    unsigned char* bytes;
    tqv_archive *mem = NULL, *file = NULL;
    tqv_error err;
    int fatal, status;
    snprintf(path, sizeof path, "%s/%s.json", dir, stem);
    fatal = expectedFatal(path);
    snprintf(path, sizeof path, "%s/%s.tqv", dir, stem);
    bytes = readAll(path, &size);
    if (!bytes) {
        FAIL("%s: cannot read", path);
        return;
    }
    status = tqv_open_memory(bytes, size, NULL, &mem, &err);
    if (fatal) {
        /* The first status on the viewer's way: counting, then each image in order. */
        for (i = 0; status == 0 && i < tqv_image_count(mem); ++i) {
            tqv_pixels px;
            status = tqv_decode_alloc(mem, i, TQV_LAYOUT_RGBA8, &px, &err);
            tqv_pixels_free(&px);
        }
        if (status != fatal) FAIL("%s: status %d, want %d", path, status, fatal);
        if (status != 0 && err.code != status) FAIL("%s: error record says %d", path, err.code);
        tqv_close(mem);
        free(bytes);
        return;
    }
    if (status != 0) {
        FAIL("%s: open: %s", path, err.message);
        free(bytes);
        return;
    }
    if (tqv_open_file(path, NULL, &file, &err) != 0) FAIL("%s: open file: %s", path, err.message);
    count = tqv_image_count(mem);
    if (tqv_image_count(file) != count) FAIL("%s: file holds %zu images, memory %zu", path, tqv_image_count(file), count);
    /* Last image first: each is reached on its own. */
    for (i = count; i-- > 0;) {
        tqv_pixels px, fromFile;
        tqv_image_info info;
        unsigned w = 0, h = 0;
        unsigned char* want;
        size_t k;
        snprintf(bmpPath, sizeof bmpPath, "%s/%s.%zu.bmp", dir, stem, i);
        unsigned char* bmp = readAll(bmpPath, &bmpSize);
        if (!bmp) {
            FAIL("%s: no %s", path, bmpPath);
            continue;
        }
        ++images;
        tqv_get_image_info(mem, i, &info, &err);
        if (tqv_decode_alloc(mem, i, TQV_LAYOUT_RGBA8, &px, &err) != 0) {
            FAIL("%s #%zu: %s", path, i, err.message);
            free(bmp);
            continue;
        }
        want = bmpRgba(bmp, bmpSize, &w, &h);
        /* The stride must be exactly 4 * w because the loop below and checkNatural index the
           pixels as one run without row gaps. */
        if (!want || w != px.width || h != px.height || px.stride != 4 * (size_t)w) {
            FAIL("%s #%zu: size %ux%u, bmp %ux%u", path, i, px.width, px.height, w, h);
        } else {
            for (k = 0; k < (size_t)w * h; ++k) {
                const unsigned char* g = px.data + 4 * k;
                const unsigned char* e = want + 4 * k;
                /* The bitmap holds no alpha; the library keeps a 32-bit image's. */
                const int alphaOk = (info.flags & TQV_IMAGE_ALPHA) ? 1 : g[3] == 255;
                if (memcmp(g, e, 3) != 0 || !alphaOk) {
                    FAIL("%s #%zu: pixel %zu is %u,%u,%u,%u, bmp %u,%u,%u", path, i, k, g[0], g[1], g[2], g[3], e[0],
                         e[1], e[2]);
                    /* Leaves only the pixel loop; the natural layout and the file are still
                       checked. */
                    break;
                }
            }
            /* The decoded pixels serve as the reference here, not the bitmap, so alpha is compared
               as well. */
            checkNatural(mem, i, px.data, path);
        }
        if (file && tqv_decode_alloc(file, i, TQV_LAYOUT_RGBA8, &fromFile, &err) == 0) {
            if (fromFile.height != px.height || memcmp(fromFile.data, px.data, px.stride * px.height) != 0)
                FAIL("%s #%zu: the file decodes otherwise than memory", path, i);
            tqv_pixels_free(&fromFile);
        } else if (file) {
            FAIL("%s #%zu: from the file: %s", path, i, err.message);
        }
        tqv_pixels_free(&px);
        free(want);
        free(bmp);
    }
    tqv_close(file);
    tqv_close(mem);
    free(bytes);
}

int main(int argc, char** argv) {
    static const char* folders[] = {"match", "contextmodel", "mode1", "mode2", "mixed"};
    size_t f, archives = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: c_vectors VECTORS_DIR\n");
        return 2;
    }
    for (f = 0; f < sizeof folders / sizeof *folders; ++f) {
        char dir[2048];
        DIR* d;
        struct dirent* e;
        snprintf(dir, sizeof dir, "%s/%s", argv[1], folders[f]);
        /* A missing folder is passed over; only a run that finds no archive at all is reported,
           below. */
        if (!(d = opendir(dir))) continue;
        while ((e = readdir(d)) != NULL) {
            size_t n = strlen(e->d_name);
            char stem[1024];
            /* At least one character must precede the suffix: "a.tqv" has length 5 and gives the
               stem "a". */
            if (n < 5 || n >= sizeof stem || strcmp(e->d_name + n - 4, ".tqv") != 0) continue;
            memcpy(stem, e->d_name, n - 4);
            stem[n - 4] = 0;
            checkArchive(dir, stem);
            ++archives;
        }
        closedir(d);
    }
    if (archives == 0) {
        fprintf(stderr, "no vectors in %s\n", argv[1]);
        /* Differs from 1 for mismatches and 2 for wrong usage, so the caller can tell that nothing
           was tested. */
        return 77;
    }
    printf("libtqv %s: %zu archives, %zu images through the C interface, %d failures\n", tqv_version(), archives,
           images, failures);
    /* Reduced to 0 or 1, because an exit status may keep only the low 8 bits and 256 failures
       would then read as success. */
    return failures ? 1 : 0;
}
