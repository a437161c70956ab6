#include "Tessaly/Units/ResizeImage.h"

#include <atomic>
#include <cstdint>
#include <limits>

#include "Platform/Imaging/Drawing.h"
#include "Platform/Imaging/ImageDecoder.h"

namespace tessaly {
namespace {

std::atomic<bool>& reducedFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

void ResizeImage::setReducedSizeDecoding(bool on) {
    reducedFlag().store(on);
}
bool ResizeImage::reducedSizeDecoding() {
    return reducedFlag().load();
}

platform::Int32 ResizeImage::gray(unsigned r, unsigned g, unsigned b) {
    // Each term is truncated on its own: white gives 76 + 150 + 28 = 254.
    const unsigned tr = static_cast<unsigned>(static_cast<double>(r) * 0.3);
    const unsigned tg = static_cast<unsigned>(static_cast<double>(g) * 0.59);
    const unsigned tb = static_cast<unsigned>(static_cast<double>(b) * 0.11);
    return static_cast<platform::Int32>(tr + tg + tb);
}

platform::Int32 ResizeImage::mean(unsigned r, unsigned g, unsigned b) {
    return static_cast<platform::Int32>((r + g + b) / 3);
}

ResizeImage::Result ResizeImage::imagePath(const std::string& path, platform::Int32 imageWidth,
                                           platform::Int32 imageHeight) {
    Result result{{"GRAY", {}}, {"MEAN", {}}};
    if (path.empty() || imageWidth <= 0 || imageHeight <= 0 ||
        static_cast<std::int64_t>(imageWidth) * imageHeight * 4 >
            std::numeric_limits<platform::Int32>::max())
        return result;
    platform::DecodeOptions options;
    if (reducedSizeDecoding()) {
        options.minWidth = imageWidth * kReducedDecodeFactor;
        options.minHeight = imageHeight * kReducedDecodeFactor;
    }
    auto decoded = platform::decodeImageFile(path, options);
    if (!decoded) return result;
    const platform::Bitmap bitmap = platform::drawScaled(*decoded, imageWidth, imageHeight);
    if (bitmap.empty()) return result;
    auto& grayValues = result["GRAY"];
    auto& meanValues = result["MEAN"];
    const std::size_t n = bitmap.pixelCount();
    grayValues.reserve(n);
    meanValues.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &bitmap.rgba[i * 4];
        grayValues.push_back(gray(p[0], p[1], p[2]));
        meanValues.push_back(mean(p[0], p[1], p[2]));
    }
    return result;
}

}  // namespace tessaly
