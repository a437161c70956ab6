/*
 * Turns an image file into two integer lists by having the platform reduce it to the asked size,
 * then walking the RGBA bytes once. Both lists grow in the same loop, so an index means the same
 * pixel in each.
 */
#include "Tessaly/Units/ResizeImage.h"

#include <cstdint>
#include <limits>

#include "Platform/Imaging/ImageDecoder.h"

namespace tessaly {

platform::Int32 ResizeImage::gray(unsigned r, unsigned g, unsigned b) {
    // Each term is truncated on its own: white gives 76 + 150 + 28 = 254.
    const unsigned tr = static_cast<unsigned>(static_cast<double>(r) * 0.3);
    const unsigned tg = static_cast<unsigned>(static_cast<double>(g) * 0.59);
    const unsigned tb = static_cast<unsigned>(static_cast<double>(b) * 0.11);
    return static_cast<platform::Int32>(tr + tg + tb);
}

// The sum is divided once and truncated: 255, 255, 254 gives 764 / 3 = 254, while white gives 255,
// one more than its gray value.
platform::Int32 ResizeImage::mean(unsigned r, unsigned g, unsigned b) {
    return static_cast<platform::Int32>((r + g + b) / 3);
}

ResizeImage::Result ResizeImage::imagePath(const std::string& path, platform::Int32 imageWidth,
                                           platform::Int32 imageHeight, std::string* why) {
    // Both keys go in before the checks, so the early returns still hold them with empty lists.
    Result result{{"GRAY", {}}, {"MEAN", {}}};
    if (path.empty() || imageWidth <= 0 || imageHeight <= 0 ||
        static_cast<std::int64_t>(imageWidth) * imageHeight * 4 >
            std::numeric_limits<platform::Int32>::max()) {
        if (why) *why = "no reduction to that size";
        return result;
    }
    const platform::ReducedImage reduced = platform::reduceImageFile(path, imageWidth, imageHeight);
    const platform::Bitmap& bitmap = reduced.bitmap;
    if (reduced.failure != platform::ReduceFailure::none || bitmap.empty()) {
        if (why) *why = platform::describe(reduced.failure);
        return result;
    }
    auto& grayValues = result["GRAY"];
    auto& meanValues = result["MEAN"];
    const std::size_t n = bitmap.pixelCount();
    grayValues.reserve(n);
    meanValues.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Four bytes a pixel; the fourth, alpha, is not read. Premultiplied colours already carry
        // it: white at alpha 128 is stored as 128, 128, 128 and gives gray 38 + 75 + 14 = 127 and
        // mean 128.
        const std::uint8_t* p = &bitmap.rgba[i * 4];
        grayValues.push_back(gray(p[0], p[1], p[2]));
        meanValues.push_back(mean(p[0], p[1], p[2]));
    }
    return result;
}

}  // namespace tessaly
