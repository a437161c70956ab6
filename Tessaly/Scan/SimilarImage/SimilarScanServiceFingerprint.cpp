/*
 * Turns an image into a list of 0 and 1 values that can be compared with those of other images.
 * getFingerprint lets ResizeImage shrink the picture to a few gray values, then picks one of three
 * ways to derive the bits: differences between neighbours, comparison with the mean, or a cosine
 * transform. getPHashFingerprint takes another road, decoding and resizing through the platform
 * image classes before the same transform. Both transform paths must pass cosineShapeOK first,
 * because cosineBits itself checks neither its sizes nor its indexes. The resize width and height
 * are process-wide settings held in atomics.
 */
#include <atomic>
#include <cmath>
#include <map>

#include "Platform/Foundation/Image.h"
#include "Tessaly/Extension/ImageExtension.h"
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"
#include "Tessaly/Tree/BinaryDigits.h"
#include "Tessaly/Units/ResizeImage.h"

namespace tessaly {
namespace {

// The atomic lives inside the function, so it is created on the first call and does not depend on
// the order in which static objects of other files are built. The getter and the setter share this
// one value.
std::atomic<double>& widthSetting() {
    static std::atomic<double> v{40};
    return v;
}
std::atomic<double>& heightSetting() {
    static std::atomic<double> v{40};
    return v;
}

// Coefficients keyed u * W + v, then the F x F lowest against their mean. `at(x, y)` reads
// the value of row x, column y.
template <typename At>
std::vector<platform::Int> cosineBits(At at, platform::Int W, platform::Int H, platform::Int F) {
    std::map<platform::Int, double> coefficients;
    // The sum runs over the whole input for each coefficient, so the work grows with the square of
    // W * H: a 12 x 12 input takes 144 * 144 = 20736 terms. No scale factors are applied, and the
    // coefficient at u = 0, v = 0 is the plain sum of the values.
    for (platform::Int u = 0; u < W; ++u) {
        for (platform::Int v = 0; v < H; ++v) {
            double c = 0;
            for (platform::Int x = 0; x < W; ++x)
                for (platform::Int y = 0; y < H; ++y)
                    c += static_cast<double>(at(x, y)) *
                         std::cos(((static_cast<double>(x) + 0.5) * M_PI * static_cast<double>(u)) /
                                  static_cast<double>(W)) *
                         std::cos(((static_cast<double>(y) + 0.5) * M_PI * static_cast<double>(v)) /
                                  static_cast<double>(H));
            coefficients[u * W + v] = c;
        }
    }
    double sum = 0;
    for (platform::Int u = 0; u < F; ++u)
        for (platform::Int v = 0; v < F; ++v) sum += coefficients[u * W + v];
    // The u = 0, v = 0 coefficient takes part in the mean too. F must be above zero here, which
    // cosineShapeOK has made sure of.
    const double mean = sum / static_cast<double>(F * F);
    std::vector<platform::Int> bits;
    bits.reserve(static_cast<std::size_t>(F * F));
    // Bits come out with u as the outer index, F * F in all, so F = 6 gives 36. A coefficient
    // equal to the mean counts as 1, hence an all-zero input yields only ones.
    for (platform::Int u = 0; u < F; ++u)
        for (platform::Int v = 0; v < F; ++v)
            bits.push_back(coefficients[u * W + v] < mean ? 0 : 1);
    return bits;
}

// Guards the unchecked reads in cosineBits. For W = H = 12 the last index is 11 * 12 + 11 = 143,
// so 144 values pass and 143 do not. F may not exceed either side, as the low block must lie
// within the computed coefficients, and the positive check comes before the cast to unsigned.
bool cosineShapeOK(platform::Int W, platform::Int H, platform::Int F, std::size_t available) {
    if (W <= 0 || H <= 0 || F <= 0 || F > W || F > H || W > 4096 || H > 4096) return false;
    return static_cast<std::uint64_t>((W - 1) * W + H) <= available;  // largest index read + 1
}

}  // namespace

double SimilarScanService::resizeImgWidth() {
    return widthSetting().load();
}
void SimilarScanService::setResizeImgWidth(double value) {
    widthSetting().store(value);
}
double SimilarScanService::resizeImgHeight() {
    return heightSetting().load();
}
void SimilarScanService::setResizeImgHeight(double value) {
    heightSetting().store(value);
}

namespace similar_detail {

// Gives 1 where a value is lower than the one before it. skipValue is the row length: it leaves
// out pairs that would join the end of one row to the start of the next. With 42 values and 7, the
// indexes 7, 14, 21, 28 and 35 are skipped, leaving 36 bits. Zero or less turns skipping off, and
// is tested first so that the remainder never divides by zero.
std::vector<platform::Int> DHAAlgorithm(const std::vector<platform::Int>& data,
                                        platform::Int skipValue) {
    std::vector<platform::Int> bits;
    for (std::size_t i = 1; i < data.size(); ++i) {
        if (skipValue > 0 && static_cast<platform::Int>(i) % skipValue == 0) continue;
        bits.push_back(data[i] < data[i - 1] ? 1 : 0);
    }
    return bits;
}

std::vector<platform::Int> AHAAlgorithm(platform::Int arrayLength,
                                        const std::vector<platform::Int>& data) {
    if (arrayLength <= 0) return {};
    platform::Int sum = 0;
    for (platform::Int v : data) sum += v;
    // The fraction is cut off, which changes no bit for non-negative whole values. For 3, 5, 7, 9
    // the mean is 6 and the bits are 0, 0, 1, 1; a value equal to the mean gives 0.
    const auto mean =
        static_cast<platform::Int>(static_cast<double>(sum) / static_cast<double>(arrayLength));
    std::vector<platform::Int> bits;
    bits.reserve(data.size());
    for (platform::Int v : data) bits.push_back(v > mean ? 1 : 0);
    return bits;
}

}  // namespace similar_detail

std::optional<SimilarScanService::FingerprintTriple> SimilarScanService::getFingerprint(
    const platform::URL& inputImg, AlgorithmEnum algorithmEnum, std::string* why) {
    // The difference method needs seven columns to get six comparisons per row, and this width
    // must stay equal to the 7 passed to DHAAlgorithm. With a full set of gray values, all three
    // methods arrive at 36 bits.
    platform::Int32 w = 7, h = 6;
    if (algorithmEnum == AlgorithmEnum::AHA) w = h = 6;
    if (algorithmEnum == AlgorithmEnum::PHA) w = h = 12;
    const ResizeImage::Result reduced = ResizeImage::imagePath(inputImg.path(), w, h, why);
    const auto grayIt = reduced.find("GRAY");
    const auto meanIt = reduced.find("MEAN");
    if (grayIt == reduced.end() || meanIt == reduced.end() || grayIt->second.empty())
        return std::nullopt;
    std::vector<Int> gray(grayIt->second.begin(), grayIt->second.end());
    std::vector<Int> mean(meanIt->second.begin(), meanIt->second.end());
    std::vector<Int> bits;
    switch (algorithmEnum) {
        case AlgorithmEnum::DHA:
            bits = similar_detail::DHAAlgorithm(gray, 7);
            break;
        case AlgorithmEnum::AHA:
            bits = similar_detail::AHAAlgorithm(static_cast<Int>(gray.size()), gray);
            break;
        case AlgorithmEnum::PHA:
            bits = PHAAlgorithm(gray, 12, 12, 6);
            break;
    }
    return FingerprintTriple{std::move(bits), std::move(gray), std::move(mean)};
}

std::vector<platform::Int> SimilarScanService::PHAAlgorithm(const std::vector<Int>& sourceData,
                                                            Int width, Int height,
                                                            Int fingerprintSize) {
    // An unfit shape gives an empty list, so a caller has to look at the size of the result.
    if (!cosineShapeOK(width, height, fingerprintSize, sourceData.size())) return {};
    return cosineBits(
        [&](Int x, Int y) { return sourceData[static_cast<std::size_t>(x * width + y)]; }, width,
        height, fingerprintSize);
}

std::optional<std::vector<platform::Int>> SimilarScanService::getPHashFingerprint(
    const platform::URL& inputImg, Int row, Int column, Int fingerprintSize) {
    auto image = platform::Image::withContentsOfFileDecoded(inputImg.path());
    if (!image) return std::nullopt;
    auto resized = ImageExtension::resize(*image, static_cast<double>(row) / 2.0,
                                          static_cast<double>(column) / 2.0);
    if (!resized) return std::nullopt;
    auto gray = ImageExtension::grayData(*resized);
    if (!gray) return std::nullopt;
    const std::string ext = inputImg.pathExtension();
    ImageExtension::FileType type;
    // The extension is compared exactly as written, and a picture with any other extension gives
    // no fingerprint even though it was decoded.
    if (ext == "jpeg" || ext == "jpg")
        type = ImageExtension::FileType::JPEG;
    else if (ext == "png")
        type = ImageExtension::FileType::PNG;
    else if (ext == "tiff")
        type = ImageExtension::FileType::TIFF;
    else
        return std::nullopt;
    auto bytes = ImageExtension::getArray(*gray, type);
    // The order matters: bytes is tested before it is read, and row and column are known to be
    // positive before they are cast to unsigned and multiplied.
    if (!bytes || row <= 0 || column <= 0 ||
        bytes->size() < static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(column) ||
        !cosineShapeOK(row, column, fingerprintSize, bytes->size()))
        return std::nullopt;
    return cosineBits([&](Int x, Int y) { return (*bytes)[static_cast<std::size_t>(x * row + y)]; },
                      row, column, fingerprintSize);
}

SimilarScanService::Int SimilarScanService::stringBinary2Dec(const std::string& num) {
    return binaryDigitsValue(num);
}

}  // namespace tessaly
