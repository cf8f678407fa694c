/* Example: list the images of a TQV archive and write the last one, as the
 * viewer shows it, to a PAM file (RGBA).
 *
 *     decode_c ARCHIVE [OUT.pam]
 */
#include <stdio.h>

#include <tqv/tqv_c.h>

int main(int argc, char** argv) {
    tqv_archive* archive;
    tqv_error err;
    tqv_pixels px;
    size_t i, count;
    if (argc < 2) {
        fprintf(stderr, "usage: decode_c ARCHIVE [OUT.pam]\n");
        return 2;
    }
    if (tqv_open_file(argv[1], NULL, &archive, &err) != TQV_OK) {
        fprintf(stderr, "%s\n", err.message);
        return err.code;
    }
    count = tqv_image_count(archive);
    for (i = 0; i < count; ++i) {
        tqv_image_info info;
        tqv_get_image_info(archive, i, &info, &err);
        printf("image %zu: %ux%u, %u bits, %s\n", i, info.width, info.height, info.bits_per_pixel, info.method);
    }
    /* Any image is reached without decoding the ones before it. */
    if (tqv_decode_alloc(archive, count - 1, TQV_LAYOUT_RGBA8, &px, &err) != TQV_OK) {
        fprintf(stderr, "%s\n", err.message);
        tqv_close(archive);
        return err.code;
    }
    if (argc > 2) {
        FILE* out = fopen(argv[2], "wb");
        if (!out) return 5;
        fprintf(out, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", px.width, px.height);
        fwrite(px.data, px.stride, px.height, out);
        if (fclose(out) != 0) return 5;
    }
    printf("libtqv %s: image %zu decoded\n", tqv_version(), count - 1);
    tqv_pixels_free(&px);
    tqv_close(archive);
    return 0;
}
