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

// Why a file gave no reduced image.
enum class ReduceFailure { none, notRegular, unreadable, notAPicture, tooLarge, cutShort, corrupt };
// A short text for a log line ("cut short", "too large", ...).
const char* describe(ReduceFailure failure);

// The working memory all reductions at once may hold, whatever the number of threads; others
// wait for their share, and one that needs more on its own is refused (tooLarge). Only a
// progressive (multi-scan) JPEG, which keeps every coefficient of the image until its last
// scan, may need more: it waits until no other holds a share and runs alone, while others
// wait, when it needs at most kAloneReduceMemory (full-colour ones up to about 75 megapixels,
// ones with halved chroma to the pixel limit).
inline constexpr std::uint64_t kReduceMemoryBudget = 128ull << 20;
inline constexpr std::uint64_t kAloneReduceMemory = 512ull << 20;

struct ReduceMemoryLimits {
    std::uint64_t budget = kReduceMemoryBudget;
    std::uint64_t alone = kAloneReduceMemory;
};
// Replaces the limits for the reductions that start from now on and returns the ones before
// (tests make them small to reach the over-budget paths with small pictures).
ReduceMemoryLimits setReduceMemoryLimits(ReduceMemoryLimits limits);

struct ReducedImage {
    Bitmap bitmap;  // premultiplied, width x height; empty on failure
    ReduceFailure failure = ReduceFailure::none;
};

// The regular file at the logical path drawn stretched into width x height, as drawScaled of
// its full-size decode, pixel for pixel: never through a link (every component opened without
// following one, the file with O_NOFOLLOW, then fstat S_ISREG), with bounded memory. JPEG and
// non-interlaced PNG are read from the file as they decode and their full-size rows go straight
// into the drawing; other formats and interlaced PNG are decoded whole within the budget. A file
// whose data ends early (or whose JPEG scan runs into a marker) is cutShort.
ReducedImage reduceImageFile(const std::string& logicalPath, int width, int height);

// The pixels (width times height) the regular file at the logical path declares, read from its
// header without decoding (never through a link); 0 when it is no picture or unreadable.
std::uint64_t imagePixelCount(const std::string& logicalPath);

}  // namespace platform
