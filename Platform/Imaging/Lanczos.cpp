/*
 * Resamples RGBA pixels one axis at a time. Each axis first gets a table holding, per destination
 * index, a starting source index and a run of weights; the horizontal pass blends source rows into
 * a float buffer of destination width and source height, and the vertical pass blends those rows
 * into bytes. Table indices may lie outside the image and are clamped only when a pixel is read.
 */
#include "Platform/Imaging/Lanczos.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Platform/Imaging/MetalDevice.h"

namespace platform {
namespace {

constexpr double kLobes = 3.0;

// Evaluates 3·sin(πx)·sin(πx/3)/(πx)², returning early near zero to avoid 0/0. At x = 1.5 it gives
// about -0.135: weights can be negative, so a blend can overshoot its inputs.
double lanczos(double x) {
    x = std::fabs(x);
    if (x < 1e-12) return 1.0;
    if (x >= kLobes) return 0.0;
    const double px = M_PI * x;
    return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

struct Weights {
    std::vector<int> start;              // first source index per destination index
    std::vector<std::vector<double>> w;  // normalised weights from `start` on (edges clamped)
};

Weights makeWeights(int src, int dst) {
    Weights out;
    out.start.resize(static_cast<std::size_t>(dst));
    out.w.resize(static_cast<std::size_t>(dst));
    const double scale = static_cast<double>(dst) / src;
    const double stretch = scale < 1.0 ? 1.0 / scale : 1.0;  // widen the kernel when shrinking
    const double support = kLobes * stretch;
    for (int i = 0; i < dst; ++i) {
        // Maps pixel centres, not corners: shrinking 4 to 2, destination 0 lands at 0.5 / 0.5 -
        // 0.5 = 0.5, midway between sources 0 and 1.
        const double centre = (i + 0.5) / scale - 0.5;
        // Keeps just the indices strictly inside the support, as the kernel is zero at its ends;
        // centre 0.5 with support 6 gives -5 to 6.
        const int lo = static_cast<int>(std::floor(centre - support)) + 1;
        const int hi = static_cast<int>(std::ceil(centre + support)) - 1;
        std::vector<double> w;
        double sum = 0;
        for (int j = lo; j <= hi; ++j) {
            const double v = lanczos((j - centre) / stretch);
            w.push_back(v);
            sum += v;
        }
        // Weights that sum to 1 keep a flat colour unchanged.
        if (sum != 0)
            for (double& v : w) v /= sum;
        out.start[static_cast<std::size_t>(i)] = lo;
        out.w[static_cast<std::size_t>(i)] = std::move(w);
    }
    return out;
}

}  // namespace

std::shared_ptr<MTLDevice> MTLCreateSystemDefaultDevice() {
    static const auto device = std::make_shared<MTLDevice>(MTLDevice{"CPU Lanczos"});
    return device;
}

Bitmap lanczosScale(const Bitmap& source, int width, int height) {
    Bitmap out;
    // Multiplying in 64 bits keeps large sizes from overflowing before the limit is checked; the
    // buffer length is checked because the passes index by the stated dimensions.
    if (width <= 0 || height <= 0 || source.empty() ||
        source.rgba.size() < source.pixelCount() * 4 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels)
        return out;
    const Weights wx = makeWeights(source.width, width);
    const Weights wy = makeWeights(source.height, height);
    auto clampIndex = [](int i, int n) { return std::clamp(i, 0, n - 1); };

    // Horizontal pass into floating rows, then vertical into bytes.
    std::vector<float> mid(static_cast<std::size_t>(width) * source.height * 4);
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* row =
            source.rgba.data() + static_cast<std::size_t>(y) * source.width * 4;
        float* m = mid.data() + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            double c[4] = {0, 0, 0, 0};
            const auto& w = wx.w[static_cast<std::size_t>(x)];
            for (std::size_t k = 0; k < w.size(); ++k) {
                const std::uint8_t* p =
                    row + static_cast<std::size_t>(clampIndex(
                              wx.start[static_cast<std::size_t>(x)] + static_cast<int>(k),
                              source.width)) *
                              4;
                for (int ch = 0; ch < 4; ++ch) c[ch] += w[k] * p[ch];
            }
            for (int ch = 0; ch < 4; ++ch) m[x * 4 + ch] = static_cast<float>(c[ch]);
        }
    }
    out.width = width;
    out.height = height;
    out.rgba.resize(out.pixelCount() * 4);
    for (int y = 0; y < height; ++y) {
        const auto& w = wy.w[static_cast<std::size_t>(y)];
        std::uint8_t* o = out.rgba.data() + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            double c[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < w.size(); ++k) {
                const int sy = clampIndex(
                    wy.start[static_cast<std::size_t>(y)] + static_cast<int>(k), source.height);
                const float* m = mid.data() + (static_cast<std::size_t>(sy) * width + x) * 4;
                for (int ch = 0; ch < 4; ++ch) c[ch] += w[k] * m[ch];
            }
            // A blend of -3.2 rounds to -3 and is stored as 0; without the clamp the cast would
            // wrap it to 253.
            for (int ch = 0; ch < 4; ++ch)
                o[x * 4 + ch] = static_cast<std::uint8_t>(std::clamp(std::lround(c[ch]), 0L, 255L));
        }
    }
    return out;
}

}  // namespace platform
