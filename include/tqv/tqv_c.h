/* libtqv, C interface: open a TQV archive from memory or a file, list its
 * images and decode any one of them as the viewer shows it.
 *
 * Every call that can fail returns a status: 0 (TQV_OK) on success, else one
 * of the viewer's message numbers or TQV_E_INVALID_ARGUMENT. Where `err` is
 * not NULL it receives the status and a one-line message ("Read error!" and
 * what was wrong). No C++ type crosses this interface and no exception leaves
 * it; nothing is printed, nothing exits, there is no global state.
 *
 * Threads: an open archive is read-only after tqv_open_*; any number of
 * threads may decode images of the same archive at once. Closing it while a
 * decode runs is the caller's fault.
 */
#ifndef TQV_TQV_C_H
#define TQV_TQV_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(TQV_BUILDING_SHARED) && !defined(_WIN32)
#define TQV_C_API __attribute__((visibility("default")))
#else
#define TQV_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses: the viewer's message numbers, and two of the library's own. */
enum {
    TQV_OK = 0,
    TQV_E_BAD_FILE = 3,         /* "%s: bad file!": a bad block anywhere in the archive */
    TQV_E_READ = 4,             /* "Read error!": an image cannot be decoded */
    TQV_E_WRITE = 5,            /* "Write error for file %s" */
    TQV_E_OPEN = 6,             /* "Can't open file: %s" */
    TQV_E_NO_MEMORY = 7,        /* "Out of memory!" (also: over the memory cap) */
    TQV_E_NO_IMAGES = 8,        /* "This TQV file contains no images!" */
    TQV_E_RAW_IMAGE = 9,        /* "Can`t process archived raw images!" */
    TQV_E_INVALID_ARGUMENT = 100 /* a NULL pointer, an index past the last image, a layout the image has not */
};

typedef struct tqv_error {
    int code;            /* the status returned */
    char message[256];   /* NUL-terminated, UTF-8 */
} tqv_error;

/* Options of an open archive; tqv_options_init gives the defaults. */
typedef struct tqv_options {
    uint32_t struct_size;  /* sizeof(tqv_options): set by tqv_options_init */
    uint32_t threads;      /* threads one decode may use; 0: all cores */
    uint64_t memory_cap;   /* bytes one decode may use (pixels, payload, tables); default 4 GiB */
} tqv_options;

TQV_C_API void tqv_options_init(tqv_options* options);

/* An image as the viewer shows it:
 * - 8 bits per pixel or fewer: each pixel through its colour table: the
 *   image's own palette; else, for gray images, the ramp k * (256 >> bpp);
 *   else the palette remembered from the palette images before it in the
 *   archive (each overwrites the first 2^bpp entries; black before any);
 * - 9 to 16 bits: the little-endian 16-bit value of its first two bytes read
 *   as 5-5-5 (blue = (v << 3) & 0xF8, green = (v >> 2) & 0xF8,
 *   red = (v >> 7) & 0xF8; bit 15 ignored);
 * - 17 bits and more: its first three bytes are blue, green, red; in 32-bit
 *   images the fourth byte is alpha, except that an image whose fourth byte
 *   is 0 in every pixel (as 32-bit BMP files without alpha have) is opaque.
 * Other pixels are opaque. */

/* Pixel layouts a caller may ask for. */
typedef enum tqv_layout {
    TQV_LAYOUT_RGBA8 = 0,    /* R, G, B, A; A is the fourth byte of 32-bit images (see below), else 255 */
    TQV_LAYOUT_RGB8 = 1,     /* R, G, B */
    TQV_LAYOUT_GRAY8 = 2,    /* one level per pixel; only for gray images (TQV_IMAGE_GRAY) */
    TQV_LAYOUT_INDEXED8 = 3, /* one index per pixel and an RGB palette; only for images of 8 bits or fewer */
    TQV_LAYOUT_INT_ = 0x7FFFFFFF /* not a layout: any int a caller passes is a value of the type */
} tqv_layout;

/* Flags of tqv_image_info. */
enum {
    TQV_IMAGE_PALETTE = 1,       /* the image carries its own palette */
    TQV_IMAGE_GRAY = 2,          /* shown through the gray ramp k * (256 >> bpp) */
    TQV_IMAGE_ALPHA = 4,         /* 32 bits: the fourth byte is alpha (opaque where it is 0 in every pixel) */
    TQV_IMAGE_INDEXED = 8,       /* 8 bits or fewer: shown through a colour table (own palette, gray
                                    ramp, or the palette remembered from the images before it) */
    TQV_IMAGE_RAW = 16           /* an archived raw image, which the viewer cannot show (status 9) */
};

typedef struct tqv_image_info {
    uint32_t width;
    uint32_t height;
    uint32_t bits_per_pixel;     /* 1..63, as stored */
    uint32_t flags;              /* TQV_IMAGE_* */
    tqv_layout natural_layout;   /* the smallest layout that holds the image as shown:
                                    INDEXED8 for palette images and images without palette or
                                    gray flag of 8 bits or fewer, GRAY8 for gray images of 8 bits or
                                    fewer, RGBA8 for 32-bit images, RGB8 otherwise */
    const char* method;          /* "stored", "context-model", "match", "mode-1", "mode-2",
                                    "per-channel" (or "none": a plan whose first channel runs
                                    no decoder); static storage */
    uint64_t block_offset;       /* of the image block in the archive */
    uint64_t payload_size;       /* bytes of the stored or compressed payload */
} tqv_image_info;

/* Decoded pixels as the viewer shows them: rows top to bottom, `stride`
 * bytes apart. For TQV_LAYOUT_INDEXED8 `palette` holds `palette_entries`
 * RGB triples (2^bpp of them); otherwise palette_entries is 0. */
typedef struct tqv_pixels {
    uint32_t width;
    uint32_t height;
    tqv_layout layout;
    size_t stride;
    uint8_t* data;               /* owned by the caller after tqv_decode_alloc: free with tqv_pixels_free */
    uint32_t palette_entries;
    uint8_t palette[256 * 3];
} tqv_pixels;

typedef struct tqv_archive tqv_archive;

/* Opens an archive held in memory, reading it in place: `data` must stay
 * valid and unchanged until tqv_close. Walks the block headers (not the
 * payloads): a bad block anywhere is TQV_E_BAD_FILE, an archive without
 * images TQV_E_NO_IMAGES. `options` may be NULL (defaults). */
TQV_C_API int tqv_open_memory(const void* data, size_t size, const tqv_options* options, tqv_archive** archive,
                              tqv_error* err);

/* Opens an archive file: reads the block headers, seeking past payloads;
 * a payload is read when its image is decoded. */
TQV_C_API int tqv_open_file(const char* path, const tqv_options* options, tqv_archive** archive, tqv_error* err);

/* Closes an archive; NULL is ignored. */
TQV_C_API void tqv_close(tqv_archive* archive);

TQV_C_API size_t tqv_image_count(const tqv_archive* archive);

TQV_C_API int tqv_get_image_info(const tqv_archive* archive, size_t index, tqv_image_info* info, tqv_error* err);

/* Bytes a buffer for image `index` in `layout` needs with rows `stride`
 * bytes apart (stride 0: the tight stride, width × bytes per pixel); 0 when
 * the layout does not fit the image or the size overflows. */
TQV_C_API size_t tqv_buffer_size(const tqv_archive* archive, size_t index, tqv_layout layout, size_t stride);

/* Decodes image `index` (0 is the first) into the caller's buffer of
 * `buffer_size` bytes, rows `stride` bytes apart (0: tight); `palette`
 * (768 bytes, RGB) receives the colour table for TQV_LAYOUT_INDEXED8 and may
 * be NULL for other layouts. Reaches the image without decoding the ones
 * before it. */
TQV_C_API int tqv_decode_into(const tqv_archive* archive, size_t index, tqv_layout layout, void* buffer,
                              size_t buffer_size, size_t stride, uint8_t* palette, tqv_error* err);

/* Decodes image `index` into a buffer the library allocates (tight rows). */
TQV_C_API int tqv_decode_alloc(const tqv_archive* archive, size_t index, tqv_layout layout, tqv_pixels* pixels,
                               tqv_error* err);
TQV_C_API void tqv_pixels_free(tqv_pixels* pixels);

/* The library's version, "MAJOR.MINOR.PATCH". */
TQV_C_API const char* tqv_version(void);

/* The message of a status without details ("Read error!"). */
TQV_C_API const char* tqv_status_text(int status);

#ifdef __cplusplus
}
#endif

#endif /* TQV_TQV_C_H */
