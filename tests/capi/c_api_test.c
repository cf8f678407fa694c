/* The C interface, compiled as C, on archives made here byte by byte:
 * statuses of broken buffers and of a failed allocation, the colour rules
 * (remembered palette, gray ramp, 5-5-5, the alpha rule), in-place reading
 * of the caller's memory, files, and the refusal of bad arguments. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tqv/tqv_c.h>
#include <tqv/version.h>

static int failures = 0;
static const char* current = "";

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, current, #cond); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

/* ---- Archives of stored images ---------------------------------------- */

typedef struct {
    unsigned char bytes[8192];
    size_t size;
} Archive;

static void put(Archive* a, const void* p, size_t n) {
    memcpy(a->bytes + a->size, p, n);
    a->size += n;
}

static void le16(unsigned char* p, unsigned v) { p[0] = (unsigned char)v, p[1] = (unsigned char)(v >> 8); }
static void le32(unsigned char* p, unsigned long v) { le16(p, (unsigned)v), le16(p + 2, (unsigned)(v >> 16)); }

/* A stored image block; `extraTag` >= 0 adds an extra record of 4 bytes. */
static void image(Archive* a, unsigned w, unsigned h, unsigned format, const void* pixels, size_t bytes,
                  const unsigned char* palette, long extraTag) {
    unsigned char head[20] = {0x81, 0x8A, 0x32, 0x30};
    le16(head + 4, w);
    le16(head + 6, h);
    head[14] = (unsigned char)format;
    head[15] = extraTag >= 0 ? 0x80 : 0;
    le32(head + 16, (unsigned long)bytes);
    put(a, head, sizeof head);
    if (extraTag >= 0) {
        unsigned char extra[12] = {0};
        le32(extra, (unsigned long)extraTag);
        le32(extra + 4, 4);
        put(a, extra, sizeof extra);
    }
    put(a, pixels, bytes);
    if (format & 0x80) put(a, palette, (size_t)3 << (format & 0x3F));
}

static tqv_archive* openBytes(const Archive* a) {
    tqv_archive* archive = NULL;
    tqv_error err;
    int s = tqv_open_memory(a->bytes, a->size, NULL, &archive, &err);
    CHECK(s == TQV_OK);
    return archive;
}

/* Pixel k of image i in RGBA. */
static void rgbaOf(const tqv_archive* a, size_t i, size_t k, unsigned char out[4]) {
    tqv_pixels px;
    tqv_error err;
    memset(out, 0xEE, 4);
    if (tqv_decode_alloc(a, i, TQV_LAYOUT_RGBA8, &px, &err) != TQV_OK) {
        fprintf(stderr, "%s: image %zu: %s\n", current, i, err.message);
        ++failures;
        return;
    }
    memcpy(out, px.data + 4 * k, 4);
    tqv_pixels_free(&px);
}

#define CHECK_RGBA(a, i, k, r, g, b, al)                                              \
    do {                                                                             \
        unsigned char px_[4];                                                        \
        rgbaOf(a, i, k, px_);                                                        \
        if (px_[0] != (r) || px_[1] != (g) || px_[2] != (b) || px_[3] != (al)) {     \
            fprintf(stderr, "%s:%d: %s: image %d pixel %d is %u,%u,%u,%u\n", __FILE__, __LINE__, current, (int)(i), \
                    (int)(k), px_[0], px_[1], px_[2], px_[3]);                       \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* ---- Tests -------------------------------------------------------------- */

/* Each broken buffer gives its message number through the call that meets it. */
static void brokenBuffers(void) {
    static const unsigned char garbage[] = "these bytes are no archive at all";
    unsigned char pixels[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Archive one = {{0}, 0};
    struct {
        const char* name;
        const void* data;
        size_t size;
        int open, decode; /* statuses of tqv_open_memory and, if it opens, of decoding image 0 */
        const char* text;
    } cases[5];
    size_t c;
    image(&one, 4, 4, 8, pixels, sizeof pixels, NULL, -1);
    cases[0].name = "empty", cases[0].data = garbage, cases[0].size = 0;
    cases[0].open = TQV_E_NO_IMAGES, cases[0].text = "contains no images";
    cases[1].name = "empty, no pointer", cases[1].data = NULL, cases[1].size = 0;
    cases[1].open = TQV_E_NO_IMAGES, cases[1].text = "contains no images";
    cases[2].name = "garbage", cases[2].data = garbage, cases[2].size = sizeof garbage;
    cases[2].open = TQV_E_BAD_FILE, cases[2].text = "bad file!";
    cases[3].name = "cut in the image header", cases[3].data = one.bytes, cases[3].size = 10;
    cases[3].open = TQV_E_BAD_FILE, cases[3].text = "bad file!";
    cases[4].name = "cut in the payload", cases[4].data = one.bytes, cases[4].size = one.size - 3;
    cases[4].open = TQV_OK, cases[4].decode = TQV_E_READ, cases[4].text = "Read error!";
    for (c = 0; c < sizeof cases / sizeof *cases; ++c) {
        tqv_archive* a = (tqv_archive*)1;
        tqv_error err;
        int s;
        current = cases[c].name;
        /* A copy of exactly `size` bytes, so that a read beyond them is caught. */
        void* exact = cases[c].data ? malloc(cases[c].size ? cases[c].size : 1) : NULL;
        if (exact) memcpy(exact, cases[c].data, cases[c].size);
        s = tqv_open_memory(exact, cases[c].size, NULL, &a, &err);
        CHECK(s == cases[c].open);
        if (s == TQV_OK) {
            unsigned char out[64];
            CHECK(tqv_image_count(a) == 1);
            s = tqv_decode_into(a, 0, TQV_LAYOUT_RGB8, out, sizeof out, 0, NULL, &err);
            CHECK(s == cases[c].decode);
            tqv_close(a);
        } else {
            CHECK(a == NULL);
        }
        CHECK(err.code == s);
        CHECK(strstr(err.message, cases[c].text) != NULL);
        free(exact);
    }
}

/* Over the memory cap an allocation is refused before it is made: 7. */
static void memoryCap(void) {
    static unsigned char pixels[32 * 32 * 3];
    Archive a = {{0}, 0};
    tqv_options o;
    tqv_archive* archive = NULL;
    tqv_error err;
    tqv_pixels px;
    unsigned char out[32 * 32 * 4];
    current = "memory cap";
    image(&a, 32, 32, 24, pixels, sizeof pixels, NULL, -1);
    tqv_options_init(&o);
    o.memory_cap = 2000;
    CHECK(tqv_open_memory(a.bytes, a.size, &o, &archive, &err) == TQV_OK);
    CHECK(tqv_decode_alloc(archive, 0, TQV_LAYOUT_RGBA8, &px, &err) == TQV_E_NO_MEMORY);
    CHECK(px.data == NULL);
    CHECK(strstr(err.message, "Out of memory!") != NULL);
    CHECK(tqv_decode_into(archive, 0, TQV_LAYOUT_RGBA8, out, sizeof out, 0, NULL, &err) == TQV_E_NO_MEMORY);
    tqv_close(archive);
    o.memory_cap = 1 << 20;
    CHECK(tqv_open_memory(a.bytes, a.size, &o, &archive, &err) == TQV_OK);
    CHECK(tqv_decode_alloc(archive, 0, TQV_LAYOUT_RGBA8, &px, &err) == TQV_OK);
    tqv_pixels_free(&px);
    tqv_close(archive);
    /* Many tiny images: the list of them counts too. */
    {
        Archive many = {{0}, 0};
        int k;
        for (k = 0; k < 200; ++k) image(&many, 1, 1, 8, pixels, 1, NULL, -1);
        o.memory_cap = 4000;
        CHECK(tqv_open_memory(many.bytes, many.size, &o, &archive, &err) == TQV_E_NO_MEMORY && archive == NULL);
        o.memory_cap = 1 << 20;
        CHECK(tqv_open_memory(many.bytes, many.size, &o, &archive, &err) == TQV_OK && tqv_image_count(archive) == 200);
        tqv_close(archive);
    }
}

/* 32-bit images: the fourth byte is alpha unless it is 0 in every pixel. */
static void alphaRule(void) {
    static const unsigned char withAlpha[8] = {10, 20, 30, 128, 1, 2, 3, 0};
    static const unsigned char zeroFourth[8] = {10, 20, 30, 0, 1, 2, 3, 0};
    Archive a = {{0}, 0};
    tqv_archive* archive;
    tqv_image_info info;
    tqv_error err;
    unsigned char rgb[6];
    current = "alpha rule";
    image(&a, 2, 1, 32, withAlpha, 8, NULL, -1);
    image(&a, 2, 1, 32, zeroFourth, 8, NULL, -1);
    archive = openBytes(&a);
    CHECK_RGBA(archive, 0, 0, 30, 20, 10, 128);
    CHECK_RGBA(archive, 0, 1, 3, 2, 1, 0);
    CHECK_RGBA(archive, 1, 0, 30, 20, 10, 255);
    CHECK_RGBA(archive, 1, 1, 3, 2, 1, 255);
    CHECK(tqv_get_image_info(archive, 0, &info, &err) == TQV_OK);
    CHECK((info.flags & TQV_IMAGE_ALPHA) && info.natural_layout == TQV_LAYOUT_RGBA8);
    CHECK(tqv_decode_into(archive, 0, TQV_LAYOUT_RGB8, rgb, sizeof rgb, 0, NULL, &err) == TQV_OK);
    CHECK(rgb[0] == 30 && rgb[2] == 10 && rgb[3] == 3 && rgb[5] == 1);
    tqv_close(archive);
}

/* Images of 8 bits or fewer without palette or grayscale bit show through
 * the palette the palette images before them left (a 2-bit one leaves its 4
 * colours and 12 black entries); gray images leave it alone. */
static void rememberedPalette(void) {
    unsigned char big[768], small[12], gray4[1] = {0xF1}, pixels[3] = {1, 9, 20}, two[1] = {0x1B};
    Archive a = {{0}, 0}, alone = {{0}, 0};
    tqv_archive* archive;
    tqv_error err;
    tqv_pixels px;
    int k;
    current = "remembered palette";
    for (k = 0; k < 256; ++k) big[3 * k] = (unsigned char)k, big[3 * k + 1] = (unsigned char)(k + 1), big[3 * k + 2] = (unsigned char)(k + 2);
    for (k = 0; k < 12; ++k) small[k] = (unsigned char)(200 + k);
    image(&a, 3, 1, 0x88, pixels, 3, big, -1);   /* 0: 8-bit palette */
    image(&a, 2, 1, 0x44, gray4, 1, NULL, -1);   /* 1: 4-bit gray */
    image(&a, 3, 1, 8, pixels, 3, NULL, -1);     /* 2: 8-bit, borrows image 0's */
    image(&a, 4, 1, 0x82, two, 1, small, -1);    /* 3: 2-bit palette, indices 0 1 2 3 */
    image(&a, 3, 1, 8, pixels, 3, NULL, -1);     /* 4: borrows 3's and what 0 left beyond them */
    archive = openBytes(&a);
    /* The last first: nothing decoded before it. */
    CHECK_RGBA(archive, 4, 0, 205, 204, 203, 255); /* index 1: image 3's second colour */
    CHECK_RGBA(archive, 4, 1, 0, 0, 0, 255);       /* index 9: black, from the 2-bit bitmap */
    CHECK_RGBA(archive, 4, 2, 22, 21, 20, 255);    /* index 20: image 0's */
    CHECK_RGBA(archive, 2, 1, 11, 10, 9, 255);
    CHECK_RGBA(archive, 1, 0, 240, 240, 240, 255); /* gray ramp k * 16 */
    CHECK_RGBA(archive, 1, 1, 16, 16, 16, 255);
    CHECK_RGBA(archive, 3, 3, 211, 210, 209, 255);
    CHECK(tqv_decode_alloc(archive, 4, TQV_LAYOUT_INDEXED8, &px, &err) == TQV_OK);
    CHECK(px.palette_entries == 256 && px.data[2] == 20 && px.palette[3 * 20] == 22 && px.palette[3 * 9] == 0);
    tqv_pixels_free(&px);
    CHECK(tqv_decode_alloc(archive, 1, TQV_LAYOUT_GRAY8, &px, &err) == TQV_OK);
    CHECK(px.data[0] == 240 && px.data[1] == 16);
    tqv_pixels_free(&px);
    CHECK(tqv_decode_alloc(archive, 0, TQV_LAYOUT_GRAY8, &px, &err) == TQV_E_INVALID_ARGUMENT);
    tqv_close(archive);
    /* Before any palette image, the colours are black. */
    image(&alone, 3, 1, 8, pixels, 3, NULL, -1);
    archive = openBytes(&alone);
    CHECK_RGBA(archive, 0, 2, 0, 0, 0, 255);
    tqv_close(archive);
}

/* 15 and 16 bits are 5-5-5 of the first two bytes; bit 15 carries nothing. */
static void fiveFiveFive(void) {
    static const unsigned char pixels[6] = {0xFF, 0x7F, 0x00, 0x80, 0x1F, 0x7C};
    Archive a = {{0}, 0};
    tqv_archive* archive;
    current = "5-5-5";
    image(&a, 3, 1, 16, pixels, 6, NULL, -1);
    archive = openBytes(&a);
    CHECK_RGBA(archive, 0, 0, 248, 248, 248, 255);
    CHECK_RGBA(archive, 0, 1, 0, 0, 0, 255);
    CHECK_RGBA(archive, 0, 2, 248, 0, 248, 255);
    tqv_close(archive);
}

/* The caller's memory is read where it stands when an image is decoded. */
static void readInPlace(void) {
    unsigned char pixels[4] = {10, 20, 30, 40};
    Archive a = {{0}, 0};
    tqv_archive* archive;
    current = "in place";
    image(&a, 4, 1, 0x48, pixels, 4, NULL, -1);
    archive = openBytes(&a);
    CHECK_RGBA(archive, 0, 1, 20, 20, 20, 255);
    a.bytes[20 + 1] = 99; /* the second pixel, after the block head and header */
    CHECK_RGBA(archive, 0, 1, 99, 99, 99, 255);
    tqv_close(archive);
}

/* A file decodes as its bytes in memory do; a missing file is status 6. */
static void files(const char* scratch) {
    unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
    Archive a = {{0}, 0};
    tqv_archive* archive = NULL;
    tqv_image_info info;
    tqv_error err;
    FILE* f;
    current = "files";
    image(&a, 2, 1, 24, pixels, 6, NULL, -1);
    image(&a, 1, 1, 8, pixels, 1, NULL, 256); /* an archived raw image */
    f = fopen(scratch, "wb");
    CHECK(f && fwrite(a.bytes, 1, a.size, f) == a.size);
    if (f) fclose(f);
    CHECK(tqv_open_file(scratch, NULL, &archive, &err) == TQV_OK);
    CHECK(tqv_image_count(archive) == 2);
    CHECK_RGBA(archive, 0, 1, 6, 5, 4, 255);
    CHECK(tqv_get_image_info(archive, 1, &info, &err) == TQV_OK);
    CHECK((info.flags & TQV_IMAGE_RAW) && strcmp(info.method, "stored") == 0 && info.block_offset == 26);
    CHECK(tqv_decode_alloc(archive, 1, TQV_LAYOUT_RGBA8, &(tqv_pixels){0}, &err) == TQV_E_RAW_IMAGE);
    tqv_close(archive);
    remove(scratch);
    CHECK(tqv_open_file(scratch, NULL, &archive, &err) == TQV_E_OPEN && archive == NULL);
    CHECK(strstr(err.message, scratch) != NULL);
}

/* Calls that cannot be served say so with status 100 and touch nothing. */
static void badArguments(void) {
    unsigned char pixels[6] = {0}, out[64];
    Archive a = {{0}, 0};
    tqv_archive* archive;
    tqv_image_info info;
    tqv_error err;
    tqv_options o;
    current = "bad arguments";
    image(&a, 2, 1, 24, pixels, 6, NULL, -1);
    CHECK(tqv_open_memory(a.bytes, a.size, NULL, NULL, &err) == TQV_E_INVALID_ARGUMENT);
    CHECK(tqv_open_memory(NULL, 5, NULL, &archive, NULL) == TQV_E_INVALID_ARGUMENT && archive == NULL);
    archive = openBytes(&a);
    memset(&o, 0, sizeof o);
    CHECK(tqv_open_memory(a.bytes, a.size, &o, &(tqv_archive*){NULL}, &err) == TQV_E_INVALID_ARGUMENT);
    CHECK(tqv_get_image_info(archive, 1, &info, &err) == TQV_E_INVALID_ARGUMENT);
    CHECK(tqv_decode_into(archive, 0, TQV_LAYOUT_GRAY8, out, sizeof out, 0, NULL, &err) == TQV_E_INVALID_ARGUMENT);
    CHECK(tqv_decode_into(archive, 0, TQV_LAYOUT_INDEXED8, out, sizeof out, 0, out, &err) == TQV_E_INVALID_ARGUMENT);
    CHECK(tqv_decode_into(archive, 0, TQV_LAYOUT_RGBA8, out, 7, 0, NULL, &err) == TQV_E_INVALID_ARGUMENT);
    CHECK(tqv_decode_into(archive, 0, TQV_LAYOUT_RGBA8, out, sizeof out, 4, NULL, &err) == TQV_E_INVALID_ARGUMENT);
    CHECK(tqv_decode_into(archive, 0, (tqv_layout)9, out, sizeof out, 0, NULL, &err) == TQV_E_INVALID_ARGUMENT);
    CHECK(tqv_decode_into(NULL, 0, TQV_LAYOUT_RGBA8, out, sizeof out, 0, NULL, &err) == TQV_E_INVALID_ARGUMENT);
    CHECK(tqv_buffer_size(archive, 0, TQV_LAYOUT_RGBA8, 0) == 8);
    CHECK(tqv_buffer_size(archive, 0, TQV_LAYOUT_RGB8, 16) == 16);
    CHECK(tqv_buffer_size(archive, 0, TQV_LAYOUT_GRAY8, 0) == 0);
    CHECK(tqv_buffer_size(archive, 3, TQV_LAYOUT_RGBA8, 0) == 0);
    CHECK(tqv_image_count(NULL) == 0);
    tqv_close(archive);
    tqv_close(NULL);
    tqv_pixels_free(NULL);
    CHECK(strcmp(tqv_status_text(TQV_E_READ), "Read error!") == 0);
    CHECK(strcmp(tqv_version(), TQV_VERSION_STRING) == 0);
}

int main(int argc, char** argv) {
    brokenBuffers();
    memoryCap();
    alphaRule();
    rememberedPalette();
    fiveFiveFive();
    readInPlace();
    files(argc > 1 ? argv[1] : "c_api_test.tqv");
    badArguments();
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
