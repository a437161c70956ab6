/*
 * Gives an image back as a raw bitmap, a gray copy, encoded data, plain bytes or a resized image.
 * The functions share no state and leave their source as it was; a step that fails on the way ends
 * in nullopt, so callers need only one test.
 */
#include "Tessaly/Extension/ImageExtension.h"

#include <cmath>
#include <memory>

#include "Platform/Imaging/Drawing.h"

namespace tessaly::ImageExtension {

std::optional<platform::CGImageRef> CGImage(const platform::Image& image) {
    auto rep = image.TIFFRepresentation();
    if (!rep) return std::nullopt;
    return std::make_shared<const platform::Bitmap>(rep->rgbaBitmap());
}

std::optional<platform::Image> grayData(const platform::Image& image) {
    auto rep = image.TIFFRepresentation();
    if (!rep) return std::nullopt;
    auto gray = rep->convertingToGenericGray();
    if (!gray) return std::nullopt;
    return platform::Image::withRepresentation(
        gray->withSize(gray->sizeWidth(), gray->sizeHeight()));
}

std::optional<std::vector<std::uint8_t>> getTypeData(const platform::Image& image, FileType type) {
    auto rep = image.TIFFRepresentation();
    if (!rep) return std::nullopt;
    return rep->representationUsingType(type);
}

std::optional<std::vector<std::uint8_t>> getArray(const platform::Image& image, FileType) {
    auto rep = image.TIFFRepresentation();
    if (!rep) return std::nullopt;
    const auto& data = rep->bitmapData();
    // The count is the smaller of one plane's size and the buffer's real length, so the copy can't
    // run past the buffer.
    const std::size_t n = std::min(rep->bytesPerPlane(), data.size());
    return std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<platform::Image> resize(const platform::Image& image, double width, double height) {
    auto rep = image.TIFFRepresentation();
    if (!rep || !std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
        return std::nullopt;
    // Points become whole pixels here: at a scale of 2, a width of 10.3 would give 20.6 and so 21
    // pixels.
    const double pw = std::round(width * platform::kDrawingScale);
    const double ph = std::round(height * platform::kDrawingScale);
    // A side that rounds to 0 pixels is refused. The product is taken in double, so a huge size is
    // turned away before the casts to int.
    if (pw < 1 || ph < 1 || pw * ph > static_cast<double>(platform::kMaxImagePixels))
        return std::nullopt;
    // Drawn source-over onto a transparent bitmap: the premultiplied source itself.
    platform::Bitmap drawn =
        platform::drawScaled(rep->rgbaBitmap(), static_cast<int>(pw), static_cast<int>(ph));
    auto out = platform::BitmapImageRep::fromBitmap(std::move(drawn));
    if (!out) return std::nullopt;
    // The new representation keeps the size asked for in points, not the rounded pixel size.
    return platform::Image::withRepresentation(out->withSize(width, height));
}

}  // namespace tessaly::ImageExtension
