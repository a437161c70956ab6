/*
 * Checks the three picture fingerprints, first on plain gray arrays and then on image files. DHA
 * compares horizontal neighbours, AHA compares each value with the mean, and PHA compares the low
 * cosine coefficients with their mean; all three give 36 bits here. The array tests pin the edge
 * cases of each comparison, and the file tests add decoding, reduction and gray conversion in
 * front of them. The file tests write their pictures under a temporary root.
 */
#include <gtest/gtest.h>

#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestImages.h"

namespace tessaly {
namespace {

using Alg = SimilarScanService::AlgorithmEnum;
using Bits = std::vector<platform::Int>;
using platform::ImageFormat;
using platform::URL;
using testsupport::RGBA;

// A 7 x 6 gray array from a function of (row, column).
Bits grid(int w, int h, const std::function<platform::Int(int r, int c)>& f) {
    // Values go in row by row, so (r, c) ends up at index r * w + c, the layout the hash functions
    // are given.
    Bits v;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) v.push_back(f(r, c));
    return v;
}

// The cosine fingerprint of any uniform picture that is not black: bit 0 belongs to the constant
// coefficient, and the others are below the mean.
Bits oneThenZeros() {
    Bits b(36, 0);
    b[0] = 1;
    return b;
}

TEST(SimilarFingerprintArraysTest, DifferenceHashComparesNeighboursWithinARowOnly) {
    // The first pixel of each row is never compared with the last of the row above.
    const struct {
        // Seven values in a row give six comparisons, and six rows make 36 bits. A bit is 1 when
        // the left value is greater than the right one, so equal neighbours give 0.
        const char* name;
        Bits gray;
        Bits expected;
    } cases[] = {
        {"lighter to the right", grid(7, 6, [](int r, int c) { return 10 * c + 100 * r; }),
         Bits(36, 0)},
        {"darker to the right", grid(7, 6, [](int r, int c) { return 200 - 10 * c - 20 * r; }),
         Bits(36, 1)},
        {"uniform", Bits(42, 77), Bits(36, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(similar_detail::DHAAlgorithm(c.gray, 7), c.expected);
    }
    // Row 2, columns 0 and 1 are indices 14 and 15, and bit 12.
    Bits gray(42, 50);
    // A difference of one gray level is enough to set the bit, and swapping the two values clears
    // it.
    gray[14] = 10;
    gray[15] = 9;
    auto bits = similar_detail::DHAAlgorithm(gray, 7);
    ASSERT_EQ(bits.size(), 36u);
    EXPECT_EQ(bits[12], 1);
    gray[14] = 9;
    gray[15] = 10;
    EXPECT_EQ(similar_detail::DHAAlgorithm(gray, 7)[12], 0);
}

TEST(SimilarFingerprintArraysTest, AverageHashAndCosineHashEdgeCases) {
    Bits spike(36, 0);
    spike[20] = 255;  // mean 255 / 36 = 7.08, truncated to 7
    Bits expected(36, 0);
    expected[20] = 1;
    EXPECT_EQ(similar_detail::AHAAlgorithm(36, spike), expected);
    // The test is strictly "above the mean": here the mean is 8 and no value exceeds it.
    EXPECT_EQ(similar_detail::AHAAlgorithm(36, Bits(36, 8)), Bits(36, 0));
    Bits justAbove(36, 7);
    justAbove[3] = 8;  // sum 253: mean 7, so only the 8 is above
    EXPECT_EQ(similar_detail::AHAAlgorithm(36, justAbove)[3], 1);
    EXPECT_EQ(similar_detail::AHAAlgorithm(36, justAbove)[4], 0);
    // A count of 0 gives an empty fingerprint, although a mean over 0 values does not exist.
    EXPECT_TRUE(similar_detail::AHAAlgorithm(0, spike).empty());

    // Black: every coefficient and the mean are 0, and 0 is not below 0.
    EXPECT_EQ(SimilarScanService::PHAAlgorithm(Bits(144, 0), 12, 12, 6), Bits(36, 1));
    // Uniform non-black: only the constant coefficient reaches the mean.
    EXPECT_EQ(SimilarScanService::PHAAlgorithm(Bits(144, 90), 12, 12, 6), oneThenZeros());
    // A left-to-right ramp has energy in horizontal frequencies (v), none in vertical ones.
    auto ramp = SimilarScanService::PHAAlgorithm(grid(12, 12, [](int, int c) { return 20 * c; }),
                                                 12, 12, 6);
    ASSERT_EQ(ramp.size(), 36u);
    EXPECT_EQ(ramp[0], 1);
    // Bits are laid out as u * 6 + v. Each column of the ramp is constant, so this vertical
    // coefficient is 0 and falls below the mean.
    EXPECT_EQ(ramp[6], 0);  // u = 1, v = 0
    // Too few values, or a fingerprint larger than the transform.
    EXPECT_TRUE(SimilarScanService::PHAAlgorithm(Bits(100, 1), 12, 12, 6).empty());
    // 12 x 12 needs 144 values, so 100 are too few; a 13 x 13 corner does not fit into a 12 x 12
    // transform.
    EXPECT_TRUE(SimilarScanService::PHAAlgorithm(Bits(144, 1), 12, 12, 13).empty());
}

TEST(SimilarFingerprintArraysTest, BinaryStringsReadMostSignificantFirst) {
    const std::pair<const char*, platform::Int> cases[] = {
        {"101", 5}, {"", 0}, {"2", 2}, {"111111111", 511}, {"000000000", 0}, {"0011", 3},
    };
    // Each digit counts with its own value and is not limited to 0 and 1, hence "2" gives 2.
    // Leading zeros change nothing, and an empty text gives 0.
    for (const auto& [text, value] : cases)
        EXPECT_EQ(SimilarScanService::stringBinary2Dec(text), value) << text;
}

TEST(SimilarFingerprintArraysTest, TheUnusedSizeSettingsStartAt40) {
    EXPECT_EQ(SimilarScanService::resizeImgWidth(), 40);
    EXPECT_EQ(SimilarScanService::resizeImgHeight(), 40);
    SimilarScanService::setResizeImgWidth(64);
    EXPECT_EQ(SimilarScanService::resizeImgWidth(), 64);
    // The setting is static and outlives this test, so it is put back. The checks above are
    // EXPECTs, which let the test go on to this line even when one fails.
    SimilarScanService::setResizeImgWidth(40);
}

class SimilarFingerprintFileTest : public testsupport::TempRootTest {
  protected:
    // The format sets the content and the name sets only the path, so the two may disagree. A name
    // used again replaces the earlier file.
    URL image(const std::string& name, const platform::Bitmap& b,
              ImageFormat f = ImageFormat::PNG) {
        const std::string path = "/Users/alice/Pictures/" + name;
        testsupport::writeImage(root(), path, b, f, 100);
        return URL::fileURLWithPath(path);
    }
};

TEST_F(SimilarFingerprintFileTest, FingerprintsOfGeneratedFiles) {
    // Columns get lighter to the right, a strip of 20 pixels per reduced column.
    const auto ramp = image("ramp.png", testsupport::makeBitmap(140, 60, [](int x, int) {
                                const auto v = static_cast<std::uint8_t>(30 * (x / 20));
                                return RGBA{v, v, v};
                            }));
    auto dha = SimilarScanService::getFingerprint(ramp, Alg::DHA);
    ASSERT_TRUE(dha);
    EXPECT_EQ(std::get<0>(*dha), Bits(36, 0));
    // DHA works on 7 x 6 gray values, one column more than the six bits it makes of each row.
    EXPECT_EQ(std::get<1>(*dha).size(), 42u);
    EXPECT_EQ(std::get<2>(*dha).size(), 42u);
    // Index 1 is the second reduced column. The channel shares are whole numbers, so the gray
    // value is 29 and not 30.
    EXPECT_EQ(std::get<1>(*dha)[1], 29);  // (30, 30, 30): 9 + 17 + 3

    const auto mirrored = image("mirrored.png", testsupport::makeBitmap(140, 60, [](int x, int) {
                                    const auto v = static_cast<std::uint8_t>(30 * (6 - x / 20));
                                    return RGBA{v, v, v};
                                }));
    // The strips fall from 180 to 0, so every left neighbour is greater and every bit is set.
    EXPECT_EQ(std::get<0>(*SimilarScanService::getFingerprint(mirrored, Alg::DHA)), Bits(36, 1));

    const auto grey =
        image("grey.jpg", testsupport::solidBitmap(50, 50, {120, 120, 120}), ImageFormat::JPEG);
    auto aha = SimilarScanService::getFingerprint(grey, Alg::AHA);
    ASSERT_TRUE(aha);
    // Every reduced pixel equals the mean, and none is above it.
    EXPECT_EQ(std::get<0>(*aha), Bits(36, 0));
    EXPECT_EQ(std::get<1>(*aha).size(), 36u);
    auto pha = SimilarScanService::getFingerprint(grey, Alg::PHA);
    ASSERT_TRUE(pha);
    EXPECT_EQ(std::get<0>(*pha), oneThenZeros());
    EXPECT_EQ(std::get<2>(*pha).size(), 144u);
    const auto black = image("black.png", testsupport::solidBitmap(24, 24, {0, 0, 0}));
    EXPECT_EQ(std::get<0>(*SimilarScanService::getFingerprint(black, Alg::PHA)), Bits(36, 1));

    // A file that exists but holds no picture must give no fingerprint, just like a missing one,
    // whichever algorithm is asked for.
    writeFile("/Users/alice/notes.png", "plain text");
    writeFile("/Users/alice/empty.jpg", "");
    for (Alg alg : {Alg::DHA, Alg::AHA, Alg::PHA})
        for (const char* path :
             {"/Users/alice/missing.png", "/Users/alice/notes.png", "/Users/alice/empty.jpg"})
            EXPECT_FALSE(SimilarScanService::getFingerprint(URL::fileURLWithPath(path), alg))
                << path;
}

// A JPEG and the lossless PNG of its full-size decode are one picture: equal gray values and
// fingerprints at every reduction size, on textured photographs whose fine detail a decode at a
// reduced DCT scale averages differently.
TEST_F(SimilarFingerprintFileTest, AJpegAndThePngOfItsDecodeFingerprintAlike) {
    // Landscape, portrait, wide and square. None of the widths is a multiple of 7, so the reduced
    // columns of DHA do not fall on whole pixels.
    const struct { int w, h; } sizes[] = {{960, 720}, {720, 960}, {1024, 576}, {800, 800}};
    unsigned seed = 0;
    for (const auto& size : sizes) {
        ++seed;
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const std::string jpeg = testsupport::encoded(
            testsupport::texturedPhotoBitmap(size.w, size.h, seed), ImageFormat::JPEG, 85);
        writeFile("/Users/alice/Pictures/twin.jpg", jpeg);
        // The PNG is made from the decoded JPEG bytes and not from the generated bitmap: JPEG is
        // lossy, so the bitmap's own pixels would differ from what the scan reads.
        auto decoded = platform::decodeImage(
            {reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()});
        ASSERT_TRUE(decoded);
        const URL png = image("twin.png", *decoded);
        const URL jpg = URL::fileURLWithPath("/Users/alice/Pictures/twin.jpg");
        // Each algorithm reduces to a size of its own (7 x 6, 6 x 6 and 12 x 12), so the loop
        // covers all three.
        for (Alg alg : {Alg::DHA, Alg::AHA, Alg::PHA}) {
            auto fromJpeg = SimilarScanService::getFingerprint(jpg, alg);
            auto fromPng = SimilarScanService::getFingerprint(png, alg);
            // Both results are dereferenced below, so an empty one has to end the test here.
            ASSERT_TRUE(fromJpeg && fromPng);
            EXPECT_EQ(std::get<0>(*fromJpeg), std::get<0>(*fromPng)) << int(alg);
            EXPECT_EQ(std::get<1>(*fromJpeg), std::get<1>(*fromPng)) << int(alg);
        }
    }
}

TEST_F(SimilarFingerprintFileTest, CosineHashThroughTheImageExtensionTakesFourExtensionsExactly) {
    const auto grey = testsupport::solidBitmap(64, 64, {100, 100, 100});
    for (const char* name : {"a.png", "b.jpg", "c.jpeg", "d.tiff"}) {
        // A PNG under every name: decoding goes by content, the name only picks the type.
        auto bits = SimilarScanService::getPHashFingerprint(image(name, grey), 32, 32, 6);
        ASSERT_TRUE(bits) << name;
        EXPECT_EQ(*bits, oneThenZeros()) << name;
    }
    // The content is the same PNG as above, so only the extension can cause the refusal: the match
    // is case-sensitive, and "tif" does not pass for "tiff".
    for (const char* name : {"e.JPG", "f.tif", "g.webp", "h"})
        EXPECT_FALSE(SimilarScanService::getPHashFingerprint(image(name, grey), 32, 32, 6)) << name;
    EXPECT_FALSE(SimilarScanService::getPHashFingerprint(
        URL::fileURLWithPath("/Users/alice/none.png"), 32, 32, 6));
    // An accepted extension is not enough: the content must decode as well.
    writeFile("/Users/alice/text.png", "text");
    EXPECT_FALSE(SimilarScanService::getPHashFingerprint(
        URL::fileURLWithPath("/Users/alice/text.png"), 32, 32, 6));
}

}  // namespace
}  // namespace tessaly
