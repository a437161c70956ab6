#pragma once
// The stand-in of drawing an image scaled into a bitmap context at medium interpolation
// quality, without antialiasing: the whole source is stretched to the destination size (no
// aspect ratio kept), into premultiplied RGBA over transparent black.
//
// The filter is a separable box (area) average where a dimension shrinks and a linear
// interpolation between pixel centres where it grows. Weights are whole numbers and sums are
// exact, so the result never depends on evaluation order or floating-point contraction: each
// channel is the nearest integer to the weighted mean of the premultiplied source channels.

#include <cstdint>
#include <memory>

#include "Platform/Imaging/Bitmap.h"

namespace platform {

// Pixels per point of an image drawn into: the density of a high-resolution display.
inline constexpr double kDrawingScale = 2.0;

// A premultiplied width x height bitmap; empty when either size is not positive, the source is
// empty, or the destination exceeds kMaxImagePixels.
Bitmap drawScaled(const Bitmap& source, int width, int height);

// The same drawing fed one source row at a time, top first, so a large image never has to be
// held whole: memory is the destination's sums and one row. The result equals drawScaled of
// the whole source.
class ScaledDrawing {
  public:
    // valid() is false for the sizes drawScaled refuses.
    ScaledDrawing(int sourceWidth, int sourceHeight, int width, int height);
    ~ScaledDrawing();
    ScaledDrawing(const ScaledDrawing&) = delete;
    ScaledDrawing& operator=(const ScaledDrawing&) = delete;

    bool valid() const;
    // sourceWidth RGBA pixels of the next row; straight colour unless `premultiplied`.
    void addRow(const std::uint8_t* rgba, bool premultiplied);
    // The drawing, once every source row was added; empty otherwise.
    Bitmap finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
