/*
 * Scales an image in one pass over its rows, so the caller need not hold the whole source. The
 * constructor works out integer weights for both axes; addRow takes the rows from the top, scales
 * each across into line and adds it, weighted, to the destination rows it feeds in acc. finish
 * divides the sums once and gives the bitmap, but only after every source row has come. drawScaled
 * runs this sequence over a bitmap already in memory.
 */
#include "Platform/Imaging/Drawing.h"

#include <cstdint>
#include <vector>

namespace platform {
namespace {

// One source column or row and its share in a destination index, in units of 1/denominator.
struct Tap {
    int source;
    std::uint64_t weight;
};

// Per destination index its source taps; every index's weights add up to `denominator`.
struct Filter {
    std::vector<std::vector<Tap>> taps;
    std::uint64_t denominator = 1;
};

// Shrinking or keeping the size averages the source pixels covered; enlarging blends the two
// nearest centres. Both work in whole numbers, so the weights of an index add up to the
// denominator without rounding error.
Filter makeFilter(int src, int dst) {
    Filter f;
    f.taps.resize(static_cast<std::size_t>(dst));
    const std::uint64_t s = static_cast<std::uint64_t>(src), d = static_cast<std::uint64_t>(dst);
    if (dst <= src) {
        // Box: destination i covers [i*s, (i+1)*s) and source j covers [j*d, (j+1)*d), both in
        // units of 1/(s*d) of the whole width, so every overlap is a whole number.
        f.denominator = s;
        // For 5 to 2 pixels the denominator is 5: destination 0 takes sources 0, 1 and 2 with
        // weights 2, 2 and 1, and destination 1 takes 2, 3 and 4 with 1, 2 and 2. With equal sizes
        // each index takes its own source pixel alone.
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
        // For 2 to 4 pixels the denominator is 8 and pos runs -2, 2, 6, 10. The first and last lie
        // beyond the outer source centres and take the edge pixel whole; the middle two mix
        // sources 0 and 1 as 6:2 and 2:6.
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

struct ScaledDrawing::State {
    int sourceWidth, sourceHeight, width, height;
    Filter fx, fy;
    // Which destination rows each source row feeds, with what weight.
    std::vector<std::vector<std::pair<int, std::uint64_t>>> rowUse;
    // acc holds undivided sums for the whole destination, four per pixel; line holds the current
    // source row after scaling across.
    std::vector<std::uint64_t> acc, line;
    std::vector<std::uint8_t> scratch;
    int rows = 0;
};

ScaledDrawing::ScaledDrawing(int sourceWidth, int sourceHeight, int width, int height) {
    // Refused sizes leave state_ null, which valid() reports; addRow then does nothing and finish
    // gives an empty bitmap. The signs are tested before the casts, which would turn a negative
    // size into a huge one.
    if (width <= 0 || height <= 0 || sourceWidth <= 0 || sourceHeight <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels)
        return;
    state_.reset(new State{sourceWidth,
                           sourceHeight,
                           width,
                           height,
                           makeFilter(sourceWidth, width),
                           makeFilter(sourceHeight, height),
                           {},
                           {},
                           {},
                           {},
                           0});
    // Turns the vertical filter round, from sources per destination row to destinations per source
    // row, so that addRow can spend a row at once and forget it.
    state_->rowUse.resize(static_cast<std::size_t>(sourceHeight));
    for (int y = 0; y < height; ++y)
        for (const Tap& t : state_->fy.taps[static_cast<std::size_t>(y)])
            state_->rowUse[static_cast<std::size_t>(t.source)].push_back({y, t.weight});
    const std::size_t rowLen = static_cast<std::size_t>(width) * 4;
    state_->acc.assign(rowLen * static_cast<std::size_t>(height), 0);
    state_->line.resize(rowLen);
}

ScaledDrawing::~ScaledDrawing() = default;

bool ScaledDrawing::valid() const {
    return state_ != nullptr;
}

// rgba must hold sourceWidth * 4 bytes. Rows are told apart by the order of the calls alone, and
// those past sourceHeight are ignored.
void ScaledDrawing::addRow(const std::uint8_t* rgba, bool premultipliedRow) {
    if (!state_ || state_->rows >= state_->sourceHeight) return;
    State& st = *state_;
    const auto& uses = st.rowUse[static_cast<std::size_t>(st.rows++)];
    if (uses.empty()) return;
    const std::uint8_t* row = rgba;
    // Averaging needs premultiplied colour, or the hidden colour of transparent pixels would bleed
    // into their neighbours. Colour 200 at alpha 128 becomes (200 * 128 + 127) / 255 = 100.
    if (!premultipliedRow) {
        // Only a row that has a pixel short of opaque is copied to be premultiplied.
        const std::size_t n = static_cast<std::size_t>(st.sourceWidth) * 4;
        bool opaque = true;
        for (std::size_t i = 3; i < n && opaque; i += 4) opaque = rgba[i] == 255;
        if (!opaque) {
            st.scratch.assign(rgba, rgba + n);
            for (std::size_t i = 0; i < n; i += 4) {
                const unsigned a = st.scratch[i + 3];
                for (int c = 0; c < 3; ++c)
                    st.scratch[i + c] =
                        static_cast<std::uint8_t>((st.scratch[i + c] * a + 127) / 255);
            }
            row = st.scratch.data();
        }
    }
    for (int x = 0; x < st.width; ++x) {
        std::uint64_t c[4] = {0, 0, 0, 0};
        for (const Tap& t : st.fx.taps[static_cast<std::size_t>(x)]) {
            const std::uint8_t* p = row + static_cast<std::size_t>(t.source) * 4;
            for (int k = 0; k < 4; ++k) c[k] += p[k] * t.weight;
        }
        for (int k = 0; k < 4; ++k) st.line[static_cast<std::size_t>(x) * 4 + k] = c[k];
    }
    const std::size_t rowLen = st.line.size();
    // A source row can feed several destination rows: when enlarging, or when it straddles the
    // border between two while shrinking.
    for (const auto& [dy, w] : uses) {
        std::uint64_t* a = st.acc.data() + static_cast<std::size_t>(dy) * rowLen;
        for (std::size_t i = 0; i < rowLen; ++i) a[i] += st.line[i] * w;
    }
}

Bitmap ScaledDrawing::finish() {
    Bitmap out;
    if (!state_ || state_->rows != state_->sourceHeight) return out;
    const State& st = *state_;
    // Each sum carries a horizontal and a vertical weight, so the divisor is the product of both
    // denominators; adding half of it rounds to nearest. A plain 255 area, 5 to 2 both ways, sums
    // to 255 * 25 = 6375, and (6375 + 12) / 25 is 255 again.
    const std::uint64_t denom = st.fx.denominator * st.fy.denominator;
    out.width = st.width;
    out.height = st.height;
    out.premultiplied = true;
    out.rgba.resize(st.acc.size());
    for (std::size_t i = 0; i < st.acc.size(); ++i) {
        const std::uint64_t v = (st.acc[i] + denom / 2) / denom;
        out.rgba[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
    return out;
}

// Gives an empty bitmap when the source holds fewer bytes than its size needs or the constructor
// refuses the sizes.
Bitmap drawScaled(const Bitmap& source, int width, int height) {
    if (source.empty() || source.rgba.size() < source.pixelCount() * 4) return {};
    ScaledDrawing drawing(source.width, source.height, width, height);
    if (!drawing.valid()) return {};
    const std::size_t stride = static_cast<std::size_t>(source.width) * 4;
    for (int y = 0; y < source.height; ++y)
        drawing.addRow(source.rgba.data() + static_cast<std::size_t>(y) * stride,
                       source.premultiplied);
    return drawing.finish();
}

}  // namespace platform
