#pragma once
// CPU stand-in of a GPU Lanczos image scaler: separable Lanczos-3 on the straight RGBA
// channels; when shrinking, the kernel is widened by the scale factor. Samples past the edges
// repeat the edge pixel. Results are rounded and clamped to 0..255.

#include "Platform/Imaging/Bitmap.h"

namespace platform {

// Empty when either size is not positive, the source is empty, or the destination exceeds
// kMaxImagePixels.
Bitmap lanczosScale(const Bitmap& source, int width, int height);

}  // namespace platform
