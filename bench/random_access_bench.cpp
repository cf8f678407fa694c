// Reaching one image of a many-image archive: decoding image 63 of a 64-image
// archive through the C interface, against decoding all 64. Only the asked
// image's payload is decoded (the walk reads block heads), so the one image
// should cost about 1/64 of the whole.
//
//     random_access_bench [IMAGES] [WIDTH] [HEIGHT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/api/noisy_pictures.h"
#include "tqv/tqv.h"
#include "tqv/tqv_c.h"

namespace {

template <class F>
double medianSeconds(int runs, F&& f) {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

bool decode(const std::vector<std::uint8_t>& archive, std::size_t first, std::size_t last) {
    tqv_options o;
    tqv_options_init(&o);
    o.threads = 1;
    tqv_archive* a = nullptr;
    tqv_error err;
    if (tqv_open_memory(archive.data(), archive.size(), &o, &a, &err) != TQV_OK) return false;
    bool ok = true;
    for (std::size_t i = first; i <= last && ok; ++i) {
        tqv_pixels px;
        ok = tqv_decode_alloc(a, i, TQV_LAYOUT_RGBA8, &px, &err) == TQV_OK;
        tqv_pixels_free(&px);
    }
    tqv_close(a);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int images = argc > 1 ? std::atoi(argv[1]) : 64;
    const int w = argc > 2 ? std::atoi(argv[2]) : 256, h = argc > 3 ? std::atoi(argv[3]) : 192;
    const std::vector<tqv::Picture> pictures = tqv::fixtures::noisyGradients(std::size_t(images), w, h);
    tqv::EncodeOptions opt;
    opt.method = tqv::PackMethod::ContextModel;
    std::vector<std::uint8_t> archive;
    if (!tqv::encodeArchive(pictures, opt, &archive)) return 1;
    const std::size_t last = std::size_t(images - 1);
    const double one = medianSeconds(9, [&] { decode(archive, last, last); });
    const double all = medianSeconds(3, [&] { decode(archive, 0, last); });
    if (!decode(archive, 0, last)) return 1;
    std::printf("%d images of %dx%d, 24 bits, %zu archive bytes (one thread)\n", images, w, h, archive.size());
    std::printf("image %zu alone: %8.2f ms\n", last, 1e3 * one);
    std::printf("all %d images:  %8.2f ms  (%.1f x the one image)\n", images, 1e3 * all, all / one);
    return 0;
}
