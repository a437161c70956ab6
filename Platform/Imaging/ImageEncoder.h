#pragma once
// Encoding of RGBA bitmaps to file data. HEIF needs libheif's HEVC encoder plugin, which
// canEncode reports.

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Imaging/Bitmap.h"
#include "Platform/Imaging/ImageDecoder.h"

namespace platform {

bool canEncode(ImageFormat format);

// quality 1 to 100 for the lossy formats; PNG is always lossless, WebP lossless at 100.
// A premultiplied bitmap is encoded as it stands. nullopt when the format cannot be written.
std::optional<std::vector<std::uint8_t>> encodeImage(const Bitmap& bitmap, ImageFormat format,
                                                     int quality = 90);

// JPEG as encodeImage writes it (sequential, chroma halved both ways), or another layout.
struct JpegLayout {
    bool progressive = false;
    bool fullChroma = false;  // 4:4:4
};
std::optional<std::vector<std::uint8_t>> encodeJPEG(const Bitmap& bitmap, int quality,
                                                    JpegLayout layout);

// Gray (one byte per pixel) or gray and alpha (two) bitmaps as PNG.
std::optional<std::vector<std::uint8_t>> encodeGrayPNG(const std::vector<std::uint8_t>& samples,
                                                       int width, int height, bool hasAlpha);

}  // namespace platform
