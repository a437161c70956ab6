#pragma once
// Image decoding by content: JPEG (libjpeg-turbo), PNG (libpng), WebP (libwebp) and HEIC/HEIF
// (libheif), told apart by their first bytes, never by the file name. Only the first frame or
// the primary image is decoded; orientation tags and colour profiles are not applied. Any
// other format, a truncated or corrupt file, or an image of more than kMaxImagePixels pixels
// is a failure (nullopt).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Imaging/Bitmap.h"

namespace platform {

enum class ImageFormat { Unknown, JPEG, PNG, WebP, HEIF };

ImageFormat sniffImageFormat(std::span<const std::uint8_t> bytes);

struct DecodeOptions {
    // When both are positive the decoder may return a smaller image than the file holds (JPEG
    // DCT scaling by 1/2, 1/4 or 1/8, WebP scaling by the same factors), never smaller than
    // this in either dimension. 0 decodes at full size.
    int minWidth = 0;
    int minHeight = 0;
};

// The straight (not premultiplied) RGBA pixels of the image.
std::optional<Bitmap> decodeImage(std::span<const std::uint8_t> bytes,
                                  const DecodeOptions& options = {});

// The whole content of a regular file at a logical path (a link is followed to its target,
// which must be a regular file too; FIFOs and devices are refused without blocking), at most
// kMaxImageFileBytes.
std::optional<std::vector<std::uint8_t>> readImageFile(const std::string& logicalPath);

std::optional<Bitmap> decodeImageFile(const std::string& logicalPath,
                                      const DecodeOptions& options = {});

}  // namespace platform
