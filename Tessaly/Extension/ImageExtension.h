#pragma once
// The members the platform's image type is extended with: conversions through its bitmap data.
// All start from the image's TIFF representation and give nullopt when it has none (an image
// without pixels, such as a named icon).

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Foundation/Image.h"
#include "Platform/Imaging/Bitmap.h"
#include "Platform/Imaging/BitmapImageRep.h"

namespace tessaly::ImageExtension {

using FileType = platform::BitmapImageRep::FileType;

// The decoded image, as RGBA.
std::optional<platform::CGImageRef> CGImage(const platform::Image& image);
// A copy in the generic gray colour space, one representation, of that representation's size.
std::optional<platform::Image> grayData(const platform::Image& image);
// Encoded file data of that type (JPEG and PNG here).
std::optional<std::vector<std::uint8_t>> getTypeData(const platform::Image& image, FileType type);
// The bitmap's bytes in storage order, whatever the type.
std::optional<std::vector<std::uint8_t>> getArray(const platform::Image& image, FileType type);
// The whole image stretched to width x height points (kDrawingScale pixels per point).
std::optional<platform::Image> resize(const platform::Image& image, double width, double height);

}  // namespace tessaly::ImageExtension
