/*
 * Holds an immutable picture as packed 8-bit samples and derives other forms from it. Pixels enter
 * through fromBitmap, directly or decoded by fromData, as four samples each;
 * convertingToGenericGray reduces them to one. rgbaBitmap leads back to RGBA, and both the gray
 * conversion and the encoders build on it. Changes of size or colour space give a new object, so
 * shared ones never alter.
 */
#include "Platform/Imaging/BitmapImageRep.h"

#include "Platform/Imaging/ImageDecoder.h"
#include "Platform/Imaging/ImageEncoder.h"

namespace platform {

std::shared_ptr<const BitmapImageRep> BitmapImageRep::fromBitmap(Bitmap bitmap) {
    // Too few bytes for the stated size give null; surplus bytes are cut off below, so data_ holds
    // exactly four per pixel.
    if (bitmap.empty() || bitmap.rgba.size() < bitmap.pixelCount() * 4) return nullptr;
    // The default constructor is private, out of reach of make_shared, hence the plain new.
    std::shared_ptr<BitmapImageRep> rep(new BitmapImageRep());
    rep->width_ = bitmap.width;
    rep->height_ = bitmap.height;
    rep->samples_ = 4;
    rep->alpha_ = true;
    rep->premultiplied_ = bitmap.premultiplied;
    rep->pointWidth_ = bitmap.width;
    rep->pointHeight_ = bitmap.height;
    bitmap.rgba.resize(bitmap.pixelCount() * 4);
    rep->data_ = std::move(bitmap.rgba);
    return rep;
}

std::shared_ptr<const BitmapImageRep> BitmapImageRep::fromData(
    const std::vector<std::uint8_t>& data) {
    auto bitmap = decodeImage(data);
    if (!bitmap) return nullptr;
    return fromBitmap(std::move(*bitmap));
}

// Changes the size in points alone; the pixels are copied as they are, not resampled.
std::shared_ptr<const BitmapImageRep> BitmapImageRep::withSize(double width, double height) const {
    auto rep = std::make_shared<BitmapImageRep>(*this);
    rep->pointWidth_ = width;
    rep->pointHeight_ = height;
    return rep;
}

Bitmap BitmapImageRep::rgbaBitmap() const {
    Bitmap b;
    b.width = width_;
    b.height = height_;
    b.premultiplied = premultiplied_;
    if (samples_ == 4) {
        b.rgba = data_;
        return b;
    }
    b.rgba.resize(b.pixelCount() * 4);
    for (std::size_t i = 0; i < b.pixelCount(); ++i) {
        const std::uint8_t g = data_[i * samples_];
        b.rgba[i * 4] = b.rgba[i * 4 + 1] = b.rgba[i * 4 + 2] = g;
        // With two samples the second is alpha; with one the pixel is opaque.
        b.rgba[i * 4 + 3] = samples_ == 2 ? data_[i * 2 + 1] : 255;
    }
    return b;
}

std::shared_ptr<const BitmapImageRep> BitmapImageRep::convertingToGenericGray() const {
    if (space_ == ColorSpace::genericGray && samples_ == 1)
        return std::make_shared<BitmapImageRep>(*this);
    const Bitmap src = premultiplied(rgbaBitmap());
    std::shared_ptr<BitmapImageRep> rep(new BitmapImageRep(*this));
    rep->samples_ = 1;
    rep->alpha_ = false;
    rep->premultiplied_ = false;
    rep->space_ = ColorSpace::genericGray;
    rep->data_.resize(src.pixelCount());
    for (std::size_t i = 0; i < src.pixelCount(); ++i) {
        const unsigned r = src.rgba[i * 4], g = src.rgba[i * 4 + 1], b = src.rgba[i * 4 + 2];
        // The weights add up to 1000 and 500 rounds to nearest, so the result stays within 255:
        // pure red gives (299 * 255 + 500) / 1000 = 76.
        rep->data_[i] = static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
    }
    return rep;
}

std::optional<std::vector<std::uint8_t>> BitmapImageRep::representationUsingType(
    FileType type) const {
    if (type != FileType::JPEG && type != FileType::PNG) return std::nullopt;
    // Gray samples go to PNG directly, without being spread to RGBA; for JPEG they are spread
    // first.
    if (samples_ != 4 && type == FileType::PNG)
        return encodeGrayPNG(data_, width_, height_, alpha_);
    Bitmap b = rgbaBitmap();
    if (type == FileType::JPEG) b = premultiplied(std::move(b));  // no alpha: over black
    return encodeImage(b, type == FileType::JPEG ? ImageFormat::JPEG : ImageFormat::PNG);
}

}  // namespace platform
