#include "Platform/Imaging/Drawing.h"

#include <cstdint>
#include <vector>

namespace platform {
namespace {

struct Tap {
    int source;
    std::uint64_t weight;
};

// Per destination index its source taps; every index's weights add up to `denominator`.
struct Filter {
    std::vector<std::vector<Tap>> taps;
    std::uint64_t denominator = 1;
};

Filter makeFilter(int src, int dst) {
    Filter f;
    f.taps.resize(static_cast<std::size_t>(dst));
    const std::uint64_t s = static_cast<std::uint64_t>(src), d = static_cast<std::uint64_t>(dst);
    if (dst <= src) {
        // Box: destination i covers [i*s, (i+1)*s) and source j covers [j*d, (j+1)*d), both in
        // units of 1/(s*d) of the whole width, so every overlap is a whole number.
        f.denominator = s;
        for (std::uint64_t i = 0; i < d; ++i) {
            const std::uint64_t lo = i * s, hi = (i + 1) * s;
            for (std::uint64_t j = lo / d; j * d < hi; ++j) {
                const std::uint64_t a = j * d > lo ? j * d : lo;
                const std::uint64_t b = (j + 1) * d < hi ? (j + 1) * d : hi;
                if (b > a) f.taps[i].push_back({static_cast<int>(j), b - a});
            }
        }
    } else {
        // Linear: the centre of destination i lies at ((2i+1)*s - d) / (2d) in source pixels.
        f.denominator = 2 * d;
        for (std::uint64_t i = 0; i < d; ++i) {
            const std::int64_t pos = static_cast<std::int64_t>((2 * i + 1) * s) -
                                     static_cast<std::int64_t>(d);  // in units of 1/(2d)
            if (pos <= 0) {
                f.taps[i].push_back({0, 2 * d});
                continue;
            }
            const std::int64_t j = pos / static_cast<std::int64_t>(2 * d);
            const std::uint64_t frac =
                static_cast<std::uint64_t>(pos) - static_cast<std::uint64_t>(j) * 2 * d;
            if (j + 1 >= src || frac == 0) {
                f.taps[i].push_back({static_cast<int>(j < src ? j : src - 1), 2 * d});
                continue;
            }
            f.taps[i].push_back({static_cast<int>(j), 2 * d - frac});
            f.taps[i].push_back({static_cast<int>(j + 1), frac});
        }
    }
    return f;
}

}  // namespace

Bitmap drawScaled(const Bitmap& source, int width, int height) {
    Bitmap out;
    if (width <= 0 || height <= 0 || source.empty() ||
        source.rgba.size() < source.pixelCount() * 4 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels)
        return out;
    const Bitmap src = premultiplied(source);
    const Filter fx = makeFilter(src.width, width);
    const Filter fy = makeFilter(src.height, height);

    // Which destination rows each source row feeds, with what weight.
    std::vector<std::vector<std::pair<int, std::uint64_t>>> rowUse(
        static_cast<std::size_t>(src.height));
    for (int y = 0; y < height; ++y)
        for (const Tap& t : fy.taps[static_cast<std::size_t>(y)])
            rowUse[static_cast<std::size_t>(t.source)].push_back({y, t.weight});

    const std::size_t rowLen = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint64_t> acc(rowLen * static_cast<std::size_t>(height), 0);
    std::vector<std::uint64_t> line(rowLen);
    for (int sy = 0; sy < src.height; ++sy) {
        const auto& uses = rowUse[static_cast<std::size_t>(sy)];
        if (uses.empty()) continue;
        const std::uint8_t* row = src.rgba.data() + static_cast<std::size_t>(sy) * src.width * 4;
        for (int x = 0; x < width; ++x) {
            std::uint64_t c[4] = {0, 0, 0, 0};
            for (const Tap& t : fx.taps[static_cast<std::size_t>(x)]) {
                const std::uint8_t* p = row + static_cast<std::size_t>(t.source) * 4;
                for (int k = 0; k < 4; ++k) c[k] += p[k] * t.weight;
            }
            for (int k = 0; k < 4; ++k) line[static_cast<std::size_t>(x) * 4 + k] = c[k];
        }
        for (const auto& [dy, w] : uses) {
            std::uint64_t* a = acc.data() + static_cast<std::size_t>(dy) * rowLen;
            for (std::size_t i = 0; i < rowLen; ++i) a[i] += line[i] * w;
        }
    }
    const std::uint64_t denom = fx.denominator * fy.denominator;
    out.width = width;
    out.height = height;
    out.premultiplied = true;
    out.rgba.resize(acc.size());
    for (std::size_t i = 0; i < acc.size(); ++i) {
        const std::uint64_t v = (acc[i] + denom / 2) / denom;
        out.rgba[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
    return out;
}

}  // namespace platform
