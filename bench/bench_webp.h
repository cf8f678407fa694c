// WebP lossless as a peer of the benchmarks (libwebp, exact, a preset
// level; gray images as RGB). Include only where libwebp is linked.
#pragma once

#include <webp/decode.h>
#include <webp/encode.h>

#include "bench/bench_images.h"

namespace bench {

inline Bytes rgbOf(const Pixels& img) {
    if (img.channels == 3) return img.px;
    Bytes rgb(img.px.size() * 3);
    for (std::size_t i = 0; i < img.px.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = img.px[i];
    return rgb;
}

// The image in WebP lossless at preset `level` (0..9), exact; false when
// libwebp refuses it.
inline bool webpEncode(const Pixels& img, int level, Bytes& out) {
    WebPConfig cfg;
    if (!WebPConfigInit(&cfg) || !WebPConfigLosslessPreset(&cfg, level)) return false;
    cfg.exact = 1;
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return false;
    pic.use_argb = 1;
    pic.width = img.width;
    pic.height = img.height;
    const Bytes rgb = rgbOf(img);
    if (!WebPPictureImportRGB(&pic, rgb.data(), img.width * 3)) return false;
    WebPMemoryWriter w;
    WebPMemoryWriterInit(&w);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &w;
    const bool ok = WebPEncode(&cfg, &pic) != 0;
    WebPPictureFree(&pic);
    if (ok) out.assign(w.mem, w.mem + w.size);
    WebPMemoryWriterClear(&w);
    return ok;
}

// The image back in its own channels (gray from the green of RGB).
inline bool webpDecode(const Pixels& img, const Bytes& webp, Bytes& out) {
    Bytes rgb(std::size_t(img.width) * img.height * 3);
    if (!WebPDecodeRGBInto(webp.data(), webp.size(), rgb.data(), rgb.size(), img.width * 3)) return false;
    if (img.channels == 3) {
        out = std::move(rgb);
    } else {
        out.resize(std::size_t(img.width) * img.height);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = rgb[3 * i + 1];
    }
    return true;
}

}  // namespace bench
