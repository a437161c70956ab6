#pragma once
// Reduction of an image file to two small arrays of per-pixel integers: the first image of the
// file drawn stretched into a width x height premultiplied RGBA bitmap (its full-size rows
// streamed into the drawing where the format allows, never a full-size copy; a decode at a
// reduced scale would move the averages), then for each pixel, row by row from the top, a
// weighted gray value and the mean of its three colour channels.

#include <map>
#include <string>
#include <vector>

#include "Platform/Base/Types.h"

namespace tessaly {

class ResizeImage {
  public:
    using Result = std::map<std::string, std::vector<platform::Int32>>;

    // Always holds "GRAY" and "MEAN"; both are empty when the file is not a regular file (a
    // link is not followed) or does not decode within the memory budget, or when the sizes are
    // not positive or width * height * 4 does not fit 32 bits; *why then says which.
    static Result imagePath(const std::string& path, platform::Int32 imageWidth,
                            platform::Int32 imageHeight, std::string* why = nullptr);

    // The two values of one premultiplied pixel.
    static platform::Int32 gray(unsigned r, unsigned g, unsigned b);
    static platform::Int32 mean(unsigned r, unsigned g, unsigned b);
};

}  // namespace tessaly
