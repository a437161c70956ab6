/*
 * Computes test pictures pixel by pixel and turns them into encoded bytes or files. The generators
 * all hand a pixel function to one loop, which owns the buffer layout. The two photo generators
 * keep a running pseudo-random state that advances with each pixel, so their output depends on the
 * order of that loop as well as on the seed. Encoding comes last and reports failure to the
 * running test.
 */
#include "tests/support/TestImages.h"

#include <cmath>
#include <vector>

#include "Platform/Imaging/ImageEncoder.h"

namespace testsupport {

platform::Bitmap makeBitmap(int width, int height, const std::function<RGBA(int x, int y)>& pixel) {
    platform::Bitmap b;
    b.width = width;
    b.height = height;
    b.rgba.resize(b.pixelCount() * 4);
    // Rows outside, columns inside: the noise of the photo generators follows this order, so
    // swapping the loops changes their pictures.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const RGBA c = pixel(x, y);
            // Four bytes per pixel, rows without padding: at width 10, pixel (3, 2) starts at (2 *
            // 10 + 3) * 4 = 92. The cast makes the product size_t, so it cannot overflow int.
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
    // Seed 9 gives fx = 1.5 + 2 * 0.37 = 2.24 and fy = 0.8 + 4 * 0.41 = 2.44. The pair repeats
    // every 35 seeds; the phase still differs.
    const double fx = 1.5 + (seed % 7) * 0.37, fy = 0.8 + (seed % 5) * 0.41;
    const double phase = seed * 0.731;
    std::uint32_t state = seed * 2654435761u + 1;
    return makeBitmap(width, height, [&](int x, int y) {
        const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
        state = state * 1664525u + 1013904223u;
        // The top byte modulo 9, less 4, gives -4 to 4; a byte of 200 gives 2 - 4 = -2. One value
        // serves all three channels, so noise changes brightness more than hue.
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

platform::Bitmap texturedPhotoBitmap(int width, int height, unsigned seed) {
    // Detail from a lattice of random values every 5 pixels, smoothly interpolated.
    constexpr int kCell = 5;
    // Interpolation reads the node after the cell, hence the + 2: width 12 has 4 nodes, and x = 11
    // reads nodes 2 and 3.
    const int lw = width / kCell + 2, lh = height / kCell + 2;
    std::uint32_t state = seed * 2246822519u + 3;
    // The lattice and the pixel noise draw from this one sequence, so the lattice must be filled
    // first.
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    std::vector<double> lattice(static_cast<std::size_t>(lw) * lh);
    for (double& v : lattice) v = static_cast<double>(next() >> 24) / 255.0 - 0.5;
    const double tilt = 0.6 + (seed % 4) * 0.3, phase = seed * 1.37;
    return makeBitmap(width, height, [&](int x, int y) {
        const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
        const int cx = x / kCell, cy = y / kCell;
        // x = 7 lies in cell 1 with fx = 0.4, so node 1 weighs 0.6 and node 2 weighs 0.4.
        const double fx = static_cast<double>(x % kCell) / kCell,
                     fy = static_cast<double>(y % kCell) / kCell;
        auto at = [&](int i, int j) { return lattice[static_cast<std::size_t>(j) * lw + i]; };
        const double detail = (at(cx, cy) * (1 - fx) + at(cx + 1, cy) * fx) * (1 - fy) +
                              (at(cx, cy + 1) * (1 - fx) + at(cx + 1, cy + 1) * fx) * fy;
        const double light =
            90 + 80 * std::sin(tilt * 3.1 * u + phase) * std::cos(2.3 * v) + 40 * u * v;
        const double grain = 12 * std::sin(x * 0.9 + 3 * std::sin(y * 0.37 + phase));
        const int noise = static_cast<int>(next() >> 28) - 8;
        auto ch = [&](double value) {
            const int c = static_cast<int>(value) + noise;
            return static_cast<std::uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c);
        };
        const double leaf = 70 * detail;
        return RGBA{ch(light + leaf + grain), ch(light * 1.1 + leaf * 1.3),
                    ch(light * 0.7 + 30 * v - leaf * 0.5 + grain)};
    });
}

std::string encoded(const platform::Bitmap& bitmap, platform::ImageFormat format, int quality) {
    auto data = platform::encodeImage(bitmap, format, quality);
    if (!data) {
        // A non-fatal failure: the test is marked failed but the caller carries on with an empty
        // string.
        ADD_FAILURE() << "cannot encode a test image";
        return {};
    }
    return std::string(data->begin(), data->end());
}

bool writeImage(TempRoot& root, std::string_view logical, const platform::Bitmap& bitmap,
                platform::ImageFormat format, int quality) {
    // Asked first, so a format without an encoder returns false and lets the test skip it, without
    // encoded() recording a failure.
    if (!platform::canEncode(format)) return false;
    root.writeFile(logical, encoded(bitmap, format, quality));
    return true;
}

}  // namespace testsupport

// The HEVC encoder keeps a few process-wide buffers until exit; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}
