#include "tests/support/TestImages.h"

#include <cmath>

#include "Platform/Imaging/ImageEncoder.h"

namespace testsupport {

platform::Bitmap makeBitmap(int width, int height, const std::function<RGBA(int x, int y)>& pixel) {
    platform::Bitmap b;
    b.width = width;
    b.height = height;
    b.rgba.resize(b.pixelCount() * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const RGBA c = pixel(x, y);
            std::uint8_t* p = &b.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = c.a;
        }
    return b;
}

platform::Bitmap solidBitmap(int width, int height, RGBA colour) {
    return makeBitmap(width, height, [&](int, int) { return colour; });
}

platform::Bitmap photoLikeBitmap(int width, int height, unsigned seed) {
    const double fx = 1.5 + (seed % 7) * 0.37, fy = 0.8 + (seed % 5) * 0.41;
    const double phase = seed * 0.731;
    std::uint32_t state = seed * 2654435761u + 1;
    return makeBitmap(width, height, [&](int x, int y) {
        const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
        state = state * 1664525u + 1013904223u;
        const int noise = static_cast<int>((state >> 24) % 9) - 4;
        auto ch = [&](double base) {
            const int value = static_cast<int>(base) + noise;
            return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
        };
        const double r = 128 + 100 * std::sin(fx * 6.283 * u + phase) * std::cos(fy * 3.1 * v);
        const double g = 128 + 90 * std::cos(fy * 6.283 * v + phase * 0.5);
        const double b = 60 + 150 * u * v;
        return RGBA{ch(r), ch(g), ch(b), 255};
    });
}

std::string encoded(const platform::Bitmap& bitmap, platform::ImageFormat format, int quality) {
    auto data = platform::encodeImage(bitmap, format, quality);
    if (!data) {
        ADD_FAILURE() << "cannot encode a test image";
        return {};
    }
    return std::string(data->begin(), data->end());
}

bool writeImage(TempRoot& root, std::string_view logical, const platform::Bitmap& bitmap,
                platform::ImageFormat format, int quality) {
    if (!platform::canEncode(format)) return false;
    root.writeFile(logical, encoded(bitmap, format, quality));
    return true;
}

}  // namespace testsupport

// The HEVC encoder keeps a few process-wide buffers until exit; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
