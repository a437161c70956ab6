#pragma once
// Stand-in of a bitmap image representation: 8-bit samples, meshed (one plane), in a device RGB
// or generic gray colour space, with or without alpha, and a size in points.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Imaging/Bitmap.h"

namespace platform {

class BitmapImageRep {
  public:
    enum class FileType { TIFF = 0, BMP = 1, GIF = 2, JPEG = 3, PNG = 4, JPEG2000 = 5 };
    enum class ColorSpace { deviceRGB, genericGray };

    // From RGBA pixels (premultiplied or not, as the bitmap says); size in points = pixels.
    static std::shared_ptr<const BitmapImageRep> fromBitmap(Bitmap bitmap);
    // Decodes file data (ImageDecoder); null when it is not a decodable image.
    static std::shared_ptr<const BitmapImageRep> fromData(const std::vector<std::uint8_t>& data);

    int pixelsWide() const { return width_; }
    int pixelsHigh() const { return height_; }
    int samplesPerPixel() const { return samples_; }
    bool hasAlpha() const { return alpha_; }
    bool alphaPremultiplied() const { return premultiplied_; }
    ColorSpace colorSpace() const { return space_; }
    std::size_t bytesPerRow() const { return static_cast<std::size_t>(width_) * samples_; }
    std::size_t bytesPerPlane() const { return bytesPerRow() * static_cast<std::size_t>(height_); }
    const std::vector<std::uint8_t>& bitmapData() const { return data_; }
    double sizeWidth() const { return pointWidth_; }
    double sizeHeight() const { return pointHeight_; }
    std::shared_ptr<const BitmapImageRep> withSize(double width, double height) const;

    // The pixels as RGBA (gray spread to three channels), premultiplied as stored.
    Bitmap rgbaBitmap() const;

    // One gray sample per pixel, luma of the colour channels (Rec. 601 weights, rounded);
    // alpha, when there is one, is dropped: stored colour is premultiplied, so that is gray over
    // black. A gray representation converts to itself.
    std::shared_ptr<const BitmapImageRep> convertingToGenericGray() const;

    // Encoded file data. JPEG and PNG are written; the other types are not available here.
    std::optional<std::vector<std::uint8_t>> representationUsingType(FileType type) const;

  private:
    BitmapImageRep() = default;

    int width_ = 0;
    int height_ = 0;
    int samples_ = 4;
    bool alpha_ = true;
    bool premultiplied_ = false;
    ColorSpace space_ = ColorSpace::deviceRGB;
    double pointWidth_ = 0;
    double pointHeight_ = 0;
    std::vector<std::uint8_t> data_;
};

}  // namespace platform
