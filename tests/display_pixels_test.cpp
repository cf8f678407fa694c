// The shown pixels of direct-colour images, against a byte-by-byte model:
// every width through the vector steps and the row tail, tight and padded
// rows, with the bytes between and after the rows left as they were.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/image_buffer.h"
#include "output/display_image.h"

namespace tqv {
namespace {

TEST(DisplayPixels, DirectColourRowsMatchTheBytewiseModel) {
    std::mt19937 rng(7);
    const struct {
        int bpp;
        PixelLayout layout;
        bool alpha;  // a 32-bit image with some fourth byte not 0
    } cases[] = {{24, PixelLayout::Rgb8, false},  {24, PixelLayout::Rgba8, false}, {32, PixelLayout::Rgb8, false},
                 {32, PixelLayout::Rgba8, false}, {32, PixelLayout::Rgba8, true}};
    for (const auto& c : cases) {
        for (int w = 1; w <= 41; ++w) {
            for (int pad : {0, 5}) {
                SCOPED_TRACE(testing::Message() << "bpp " << c.bpp << " out " << bytesPerPixel(c.layout) << " alpha "
                                                << c.alpha << " width " << w << " pad " << pad);
                const int h = 3;
                ImageBuffer img = createImage(std::uint16_t(w), std::uint16_t(h), c.bpp, false, true);
                for (auto& b : img.pixels) b = std::uint8_t(rng());
                const std::size_t in = std::size_t(c.bpp / 8);
                if (c.bpp == 32 && !c.alpha)
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) img.pixels[y * img.stride + x * in + 3] = 0;
                const std::size_t out = bytesPerPixel(c.layout), stride = w * out + pad;
                std::vector<std::uint8_t> got(stride * h + 16, 0xA5), want = got;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const std::uint8_t* p = &img.pixels[y * img.stride + x * in];
                        std::uint8_t* o = &want[y * stride + x * out];
                        o[0] = p[2], o[1] = p[1], o[2] = p[0];
                        if (out == 4) o[3] = c.alpha ? p[3] : 255;
                    }
                writeDisplayPixels(img, ColourTable{}, c.layout, got.data(), stride);
                ASSERT_EQ(got, want);
            }
        }
    }
}

}  // namespace
}  // namespace tqv
