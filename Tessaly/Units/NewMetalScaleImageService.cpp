/*
 * Decodes an image file once, stretches it to a fixed size with a Lanczos scaler and reduces the
 * result to one gray number per pixel. Decoding happens during construction; getGray calls
 * scaleImage, which scales the kept bitmap anew each time. A missing device, a failed decode or an
 * unusable size shows only then, as nullopt.
 */
#include "Tessaly/Units/NewMetalScaleImageService.h"

#include <cmath>

#include "Platform/Imaging/ImageDecoder.h"
#include "Platform/Imaging/Lanczos.h"

namespace tessaly {

NewMetalScaleImageService::NewMetalScaleImageService(std::shared_ptr<platform::MTLDevice> device,
                                                     platform::URL imageURL, CGSize outputSize)
    : imageURL_(std::move(imageURL)), device_(std::move(device)), outputSize_(outputSize) {
    configure();
}

void NewMetalScaleImageService::configure() {
    commandQueue_ = device_;
    if (!device_) return;
    originalTexture_ = platform::decodeImageFile(imageURL_.path());
}

NewMetalScaleImageService::ScaleTransform NewMetalScaleImageService::scaleTransform(
    const platform::Bitmap& from, const platform::Bitmap& to) {
    // The two factors are independent, so the aspect ratio may change. From width 200 to 50, sx is
    // 0.25 and the offset (50 - 200 * 0.25) / 2 = 0.
    const double sx = static_cast<double>(to.width) / static_cast<double>(from.width);
    const double sy = static_cast<double>(to.height) / static_cast<double>(from.height);
    return {sx, sy, (static_cast<double>(to.width) - static_cast<double>(from.width) * sx) / 2,
            (static_cast<double>(to.height) - static_cast<double>(from.height) * sy) / 2};
}

std::optional<platform::Bitmap> NewMetalScaleImageService::scaleImage() {
    const double w = outputSize_.width, h = outputSize_.height;
    // Tested as doubles before the casts below, since NaN and infinity have no int value.
    // Fractions are cut off: 8.9 becomes 8, while 0.9 is refused because it would become 0.
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 ||
        std::trunc(w) * std::trunc(h) > static_cast<double>(platform::kMaxImagePixels))
        return std::nullopt;
    if (!originalTexture_ || !commandQueue_) return std::nullopt;
    platform::Bitmap destination;
    destination.width = static_cast<int>(w);
    destination.height = static_cast<int>(h);
    // The transform only stretches the whole source onto the whole destination (no offset),
    // which is what the scaler does.
    (void)scaleTransform(*originalTexture_, destination);
    destination = platform::lanczosScale(*originalTexture_, destination.width, destination.height);
    if (destination.empty()) return std::nullopt;
    return destination;
}

std::optional<std::vector<platform::Int>> NewMetalScaleImageService::getGray() {
    auto texture = scaleImage();
    if (!texture) return std::nullopt;
    std::vector<platform::Int> gray;
    const std::size_t n = texture->pixelCount();
    gray.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float r = texture->rgba[i * 4], g = texture->rgba[i * 4 + 1],
                    b = texture->rgba[i * 4 + 2];
        // The weights add up to 1, and the pixel's fourth value plays no part. Channels 200, 100
        // and 50 give 60 + 59 + 5.5 = 124.5, stored as 124. Adding in another order can round
        // differently and tip a value near a whole number to its neighbour.
        const float v = ((r * 0.3f) + (g * 0.59f)) + (b * 0.11f);
        gray.push_back(static_cast<platform::Int>(v));
    }
    return gray;
}

}  // namespace tessaly
