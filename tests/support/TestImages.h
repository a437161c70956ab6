#pragma once
// Images made in code for the image tests: bitmaps of known pixels, written as image files
// under a test root.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/Imaging/Bitmap.h"
#include "Platform/Imaging/ImageDecoder.h"
#include "tests/support/TempRoot.h"

namespace testsupport {

struct RGBA {
    std::uint8_t r, g, b, a = 255;
};

platform::Bitmap solidBitmap(int width, int height, RGBA colour);
// Pixel (x, y) from the function.
platform::Bitmap makeBitmap(int width, int height, const std::function<RGBA(int x, int y)>& pixel);
// Smooth shapes and some noise, like a photograph: deterministic for a seed.
platform::Bitmap photoLikeBitmap(int width, int height, unsigned seed);
// A photograph of a textured scene: smooth light, fine grain and foliage-like detail a few
// pixels across, and sensor noise. Deterministic for a seed.
platform::Bitmap texturedPhotoBitmap(int width, int height, unsigned seed);

// The encoded file bytes; fails the test (and gives "") when the format cannot be written.
std::string encoded(const platform::Bitmap& bitmap, platform::ImageFormat format, int quality = 90);

// Writes the bitmap as a file at the logical path; false when that format cannot be written
// here (HEIF without an encoder plugin).
bool writeImage(TempRoot& root, std::string_view logical, const platform::Bitmap& bitmap,
                platform::ImageFormat format, int quality = 90);

}  // namespace testsupport
