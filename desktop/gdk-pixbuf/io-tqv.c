/* gdk-pixbuf loader for TQV image archives: shows the archive's first image
 * as the viewer shows it, so that image viewers and file-manager thumbnails
 * built on gdk-pixbuf display TQV files.
 *
 * The archive arrives in pieces (load_increment); it is decoded once it is
 * complete (stop_load), on the calling thread, with a memory cap fit for a
 * thumbnailer that meets untrusted files. Every failure is a GError carrying
 * the library's message.
 */
#include <stdint.h>
#include <string.h>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include "tqv/tqv_c.h"

/* Bytes one archive may hold and one decode may use (pixels, payload, tables). */
#define TQV_LOADER_MEMORY_CAP ((guint64)256 << 20)

typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    GByteArray* data;
} TqvContext;

/* Every archive opens with a block head: 0x81, the block kind (0x8A an image
 * block, 0x90 a skip block) and the format version "20". */
static gboolean tqv_block_head(const guint8* p) {
    return p[0] == 0x81 && (p[1] == 0x8A || p[1] == 0x90) && p[2] == '2' && p[3] == '0';
}

static void tqv_set_error(GError** error, int status, const char* message) {
    int code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    if (status == TQV_E_NO_MEMORY)
        code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    else if (status == TQV_E_RAW_IMAGE)
        code = GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION;
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message && *message ? message : tqv_status_text(status));
}

static gpointer tqv_begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                               GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
    (void)error;
    TqvContext* ctx = g_new0(TqvContext, 1);
    ctx->size_func = size_func;
    ctx->prepared_func = prepared_func;
    ctx->updated_func = updated_func;
    ctx->user_data = user_data;
    ctx->data = g_byte_array_new();
    return ctx;
}

static gboolean tqv_load_increment(gpointer context, const guchar* buf, guint size, GError** error) {
    TqvContext* ctx = context;
    const guint had = ctx->data->len;
    if ((guint64)had + size > TQV_LOADER_MEMORY_CAP) {
        tqv_set_error(error, TQV_E_NO_MEMORY, "Out of memory! (the archive is larger than the loader's memory cap)");
        return FALSE;
    }
    g_byte_array_append(ctx->data, buf, size);
    /* Refuse what is not an archive as soon as its first bytes show it,
     * rather than buffering a whole foreign file. */
    if (had < 4 && ctx->data->len >= 4 && !tqv_block_head(ctx->data->data)) {
        tqv_set_error(error, TQV_E_BAD_FILE, "Not a TQV image archive: the file does not begin with a block head");
        return FALSE;
    }
    return TRUE;
}

static void tqv_free_pixels(guchar* pixels, gpointer data) {
    (void)data;
    g_free(pixels);
}

/* Decodes the first image of an open archive into a new pixbuf; NULL with
 * `error` set on failure, NULL without when the caller wanted the size only. */
static GdkPixbuf* tqv_decode_first(TqvContext* ctx, const tqv_archive* archive, GError** error) {
    tqv_error err;
    memset(&err, 0, sizeof err);
    tqv_image_info info;
    int status = tqv_get_image_info(archive, 0, &info, &err);
    if (status != TQV_OK) {
        tqv_set_error(error, status, err.message);
        return NULL;
    }
    if (info.width == 0 || info.height == 0 || info.width > G_MAXINT / 4 || info.height > G_MAXINT) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "The first image of the archive has no pixels (%u x %u)", info.width, info.height);
        return NULL;
    }
    if (ctx->size_func) {
        gint w = (gint)info.width, h = (gint)info.height;
        ctx->size_func(&w, &h, ctx->user_data);
        if (w <= 0 || h <= 0)
            return NULL;
    }

    /* Only 32-bit images carry alpha; the others are opaque. */
    const gboolean alpha = info.natural_layout == TQV_LAYOUT_RGBA8;
    const tqv_layout layout = alpha ? TQV_LAYOUT_RGBA8 : TQV_LAYOUT_RGB8;
    const size_t need = tqv_buffer_size(archive, 0, layout, 0);
    if (need == 0 || need > TQV_LOADER_MEMORY_CAP) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "Out of memory! (an image of %u x %u is larger than the loader's memory cap)", info.width,
                    info.height);
        return NULL;
    }
    guchar* pixels = g_try_malloc(need);
    if (!pixels) {
        tqv_set_error(error, TQV_E_NO_MEMORY, NULL);
        return NULL;
    }
    status = tqv_decode_into(archive, 0, layout, pixels, need, 0, NULL, &err);
    if (status != TQV_OK) {
        g_free(pixels);
        tqv_set_error(error, status, err.message);
        return NULL;
    }
    const int channels = alpha ? 4 : 3;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, alpha, 8, (int)info.width,
                                                 (int)info.height, (int)info.width * channels, tqv_free_pixels, NULL);
    if (!pixbuf) {
        g_free(pixels);
        tqv_set_error(error, TQV_E_NO_MEMORY, NULL);
    }
    return pixbuf;
}

static gboolean tqv_stop_load(gpointer context, GError** error) {
    TqvContext* ctx = context;
    GError* failure = NULL;
    GdkPixbuf* pixbuf = NULL;
    tqv_options options;
    tqv_options_init(&options);
    options.threads = 1;
    options.memory_cap = TQV_LOADER_MEMORY_CAP;
    tqv_error err;
    memset(&err, 0, sizeof err);
    tqv_archive* archive = NULL;
    const int status = tqv_open_memory(ctx->data->data, ctx->data->len, &options, &archive, &err);
    if (status != TQV_OK)
        tqv_set_error(&failure, status, err.message);
    else
        pixbuf = tqv_decode_first(ctx, archive, &failure);
    tqv_close(archive);
    if (pixbuf) {
        if (ctx->prepared_func)
            ctx->prepared_func(pixbuf, NULL, ctx->user_data);
        if (ctx->updated_func)
            ctx->updated_func(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                              ctx->user_data);
        g_object_unref(pixbuf);
    }
    g_byte_array_unref(ctx->data);
    g_free(ctx);
    if (failure) {
        g_propagate_error(error, failure);
        return FALSE;
    }
    return TRUE;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->begin_load = tqv_begin_load;
    module->load_increment = tqv_load_increment;
    module->stop_load = tqv_stop_load;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    /* The block head of the first block: an image block or a skip block.
     * (The version digits stand apart so that they are not read as more
     * hexadecimal digits of the escape before them.) */
    static GdkPixbufModulePattern signature[] = {
        {"\x81\x8a" "20", NULL, 100},
        {"\x81\x90" "20", NULL, 100},
        {NULL, NULL, 0},
    };
    static gchar* mime_types[] = {"image/x-tqv", NULL};
    static gchar* extensions[] = {"tqv", NULL};

    info->name = "tqv";
    info->signature = signature;
    info->description = "TQV image archive";
    info->mime_types = mime_types;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "other";
}
