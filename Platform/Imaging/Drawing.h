#pragma once
// The stand-in of drawing an image scaled into a bitmap context at medium interpolation
// quality, without antialiasing: the whole source is stretched to the destination size (no
// aspect ratio kept), into premultiplied RGBA over transparent black.
//
// The filter is a separable box (area) average where a dimension shrinks and a linear
// interpolation between pixel centres where it grows. Weights are whole numbers and sums are
// exact, so the result never depends on evaluation order or floating-point contraction: each
// channel is the nearest integer to the weighted mean of the premultiplied source channels.

#include "Platform/Imaging/Bitmap.h"

namespace platform {

// Pixels per point of an image drawn into: the density of a high-resolution display.
inline constexpr double kDrawingScale = 2.0;

// A premultiplied width x height bitmap; empty when either size is not positive, the source is
// empty, or the destination exceeds kMaxImagePixels.
Bitmap drawScaled(const Bitmap& source, int width, int height);

}  // namespace platform
