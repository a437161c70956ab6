/*
 * Checks the GRAY and MEAN arrays that ResizeImage::imagePath makes from a picture file at a
 * requested size. Uniform pictures isolate the arithmetic, and patterned ones show the element
 * order and the scaling. Failures still return both keys, so a caller has to test whether the
 * arrays are empty, not whether the keys exist.
 */
#include "Tessaly/Units/ResizeImage.h"

#include <gtest/gtest.h>

#include "Platform/Imaging/ImageEncoder.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestImages.h"

namespace tessaly {
namespace {

using platform::ImageFormat;
using testsupport::RGBA;

class ResizeImageTest : public testsupport::TempRootTest {
  protected:
    std::string writePNG(const std::string& name, const platform::Bitmap& b) {
        const std::string path = "/Users/alice/Pictures/" + name;
        testsupport::writeImage(root(), path, b, ImageFormat::PNG);
        return path;
    }
};

TEST_F(ResizeImageTest, GrayAndMeanOfUniformImagesFollowTheTruncatingArithmetic) {
    // MEAN divides the plain sum of the channels: pure red gives 255 / 3 = 85, and 100, 150, 200
    // give 450 / 3 = 150. GRAY weights each channel and drops its fraction before adding, so it
    // can end up below the level of a neutral gray.
    const struct {
        RGBA colour;
        int gray, mean;
    } cases[] = {
        {{255, 255, 255}, 254, 255},  // 76 + 150 + 28: each term truncated on its own
        {{0, 0, 0}, 0, 0},           {{255, 0, 0}, 76, 85},       {{0, 255, 0}, 150, 85},
        {{0, 0, 255}, 28, 85},       {{128, 128, 128}, 127, 128},  // 38 + 75 + 14
        {{10, 10, 10}, 9, 10},                                     // 3 + 5 + 1
        {{100, 150, 200}, 140, 150},                               // 30 + 88 + 22
        {{255, 0, 0, 0}, 0, 0},  // fully transparent: premultiplied to black
        {{200, 100, 50, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.colour.r) << "," << int(c.colour.g) << ","
                                        << int(c.colour.b) << "," << int(c.colour.a));
        const auto path = writePNG("solid.png", testsupport::solidBitmap(30, 20, c.colour));
        auto result = ResizeImage::imagePath(path, 7, 6);
        // The size is tested first because the [] lookups below would insert a missing key and
        // hide its absence.
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(result["GRAY"], std::vector<platform::Int32>(42, c.gray));
        EXPECT_EQ(result["MEAN"], std::vector<platform::Int32>(42, c.mean));
    }
}

TEST_F(ResizeImageTest, ArraysListPixelsRowByRowFromTheTopAndSqueezeTheWholeImage) {
    // At its own size, row 0 black and row 1 white: element 7 is the first of row 1.
    const auto rows =
        writePNG("rows.png", testsupport::makeBitmap(7, 6, [](int x, int y) {
                     return y == 1 ? RGBA{255, 255, 255} : RGBA{0, 0, static_cast<std::uint8_t>(x)};
                 }));
    auto result = ResizeImage::imagePath(rows, 7, 6);
    ASSERT_EQ(result["GRAY"].size(), 42u);
    // The index is y * 7 + x: 6 ends row 0, 7 and 13 are the ends of row 1, and 14 starts row 2.
    // The blue values 0 to 6 in the other rows are too small to give a gray of 1.
    EXPECT_EQ(result["GRAY"][6], 0);
    EXPECT_EQ(result["GRAY"][7], 254);
    EXPECT_EQ(result["GRAY"][13], 254);
    EXPECT_EQ(result["GRAY"][14], 0);
    EXPECT_EQ(ResizeImage::imagePath(rows, 12, 12)["MEAN"].size(), 144u);

    // 400 x 200, left half red and right half blue, into 2 x 1: neither cropped nor boxed.
    const auto wide = writePNG("wide.png", testsupport::makeBitmap(400, 200, [](int x, int) {
                                   return x < 200 ? RGBA{255, 0, 0} : RGBA{0, 0, 255};
                               }));
    // Each target pixel covers one half of a single colour, so nothing mixes and the grays are
    // those of pure red and pure blue.
    EXPECT_EQ(ResizeImage::imagePath(wide, 2, 1)["GRAY"], (std::vector<platform::Int32>{76, 28}));
}

TEST_F(ResizeImageTest, FailuresGiveBothKeysWithEmptyArrays) {
    writeFile("/Users/alice/text.png", "not a picture");
    writeFile("/Users/alice/empty.png", "");
    // This picture can be read, so in its cases the size alone makes the call fail. 40000 * 40000
    // * 4 is 6400000000, above the 32-bit limit of 4294967295.
    const auto good = writePNG("good.png", testsupport::solidBitmap(8, 8, {9, 9, 9}));
    const struct {
        std::string path;
        int w, h;
    } cases[] = {
        {"/Users/alice/missing.png", 7, 6},
        {"/Users/alice/text.png", 7, 6},
        {"/Users/alice/empty.png", 7, 6},
        {"", 7, 6},
        {good, 0, 6},
        {good, 7, -1},
        {good, 40000, 40000},  // width * height * 4 does not fit 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const auto result = ResizeImage::imagePath(c.path, c.w, c.h);
        ASSERT_EQ(result.size(), 2u);
        EXPECT_TRUE(result.at("GRAY").empty());
        EXPECT_TRUE(result.at("MEAN").empty());
    }
}

}  // namespace
}  // namespace tessaly
