#pragma once
// Decoded pixels: 8-bit RGBA, four bytes per pixel, rows top first, no padding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

struct Bitmap {
    int width = 0;
    int height = 0;
    bool premultiplied = false;  // colour channels already multiplied by alpha
    std::vector<std::uint8_t> rgba;

    std::size_t pixelCount() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
    bool empty() const { return width <= 0 || height <= 0; }
};

// A decoded image handed around without copying its pixels.
using CGImageRef = std::shared_ptr<const Bitmap>;

// The most pixels any decode or drawing accepts. A header naming more is refused before
// anything is allocated for its pixels.
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;
// The largest image file read into memory.
inline constexpr std::uint64_t kMaxImageFileBytes = 256ull << 20;

// c' = (c * a + 127) / 255 for each colour channel; a premultiplied bitmap is returned as is.
Bitmap premultiplied(Bitmap bitmap);

}  // namespace platform
