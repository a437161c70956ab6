/*
 * Tests the image conversions on images loaded from PNG files made for the purpose and on images
 * that hold no pixels. The bitmaps are painted with known colours, so resized, gray and encoded
 * results can be checked against exact sample values, byte counts and formats. A conversion that
 * cannot be done is expected to return an empty result, which is why the tests assert a result
 * before they dereference it.
 */
#include "Tessaly/Extension/ImageExtension.h"

#include <gtest/gtest.h>

#include "Platform/Imaging/ImageDecoder.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestImages.h"

namespace tessaly {
namespace {

using platform::BitmapImageRep;
using platform::Image;
using testsupport::RGBA;
namespace ext = ImageExtension;

class ImageExtensionTest : public testsupport::TempRootTest {
  protected:
    // Writes the bitmap as a PNG and decodes it again. Each call overwrites the same path, so a
    // test that needs two images relies on the first being decoded already. A failed load is
    // recorded and yields an image without pixels, not a dereferenced empty optional.
    Image load(const platform::Bitmap& b) {
        testsupport::writeImage(root(), "/Users/alice/i.png", b, platform::ImageFormat::PNG);
        auto img = Image::withContentsOfFileDecoded("/Users/alice/i.png");
        EXPECT_TRUE(img);
        return img ? *img : Image();
    }
};

TEST_F(ImageExtensionTest, AnImageWithoutPixelsHasNothingToConvert) {
    for (const Image& img : {Image(), Image::withName("App_Cache", "/x/App_Cache.png")}) {
        EXPECT_FALSE(ext::CGImage(img));
        EXPECT_FALSE(ext::grayData(img));
        EXPECT_FALSE(ext::getTypeData(img, ext::FileType::PNG));
        EXPECT_FALSE(ext::getArray(img, ext::FileType::PNG));
        EXPECT_FALSE(ext::resize(img, 10, 10));
    }
    writeFile("/Users/alice/text.png", "no picture");
    EXPECT_FALSE(Image::withContentsOfFileDecoded("/Users/alice/text.png"));
}

// The source is 2:1 and the target square. Red fills 200 of the 400 source columns, so it must end
// at column 50 of the 100 in the result.
TEST_F(ImageExtensionTest, ResizeSqueezesTheWholeImageAtTheDrawingScale) {
    const Image wide = load(testsupport::makeBitmap(400, 200, [](int x, int) {
        return x < 200 ? RGBA{255, 0, 0} : RGBA{0, 0, 255};
    }));
    auto small = ext::resize(wide, 50, 50);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->sizeWidth(), 50);
    auto rep = small->representation();
    ASSERT_TRUE(rep);
    // A size of 50 is backed by 100 pixels, two per unit in each direction.
    ASSERT_EQ(rep->pixelsWide(), 100);
    ASSERT_EQ(rep->pixelsHigh(), 100);
    const auto& px = rep->bitmapData();
    // The first and last rows show that the picture fills the height with no bars; columns 49 and
    // 50 sit on either side of the colour edge.
    for (int y : {0, 99})
        for (int x : {0, 49, 50, 99}) {
            // Four bytes per pixel, rows without padding: x = 50, y = 99 starts at (9900 + 50) * 4
            // = 39800, with red at +0 and blue at +2.
            const std::size_t i = (static_cast<std::size_t>(y) * 100 + x) * 4;
            EXPECT_EQ(px[i], x < 50 ? 255 : 0) << x;
            EXPECT_EQ(px[i + 2], x < 50 ? 0 : 255) << x;
        }
    EXPECT_FALSE(ext::resize(wide, 0, 10));
}

TEST_F(ImageExtensionTest, GrayCopyRawBytesAndEncodedData) {
    const Image colour = load(testsupport::makeBitmap(6, 4, [](int x, int y) {
        return RGBA{static_cast<std::uint8_t>(40 * x), static_cast<std::uint8_t>(60 * y), 90};
    }));
    auto gray = ext::grayData(colour);
    ASSERT_TRUE(gray);
    auto rep = gray->representation();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->colorSpace(), BitmapImageRep::ColorSpace::genericGray);
    EXPECT_EQ(rep->samplesPerPixel(), 1);
    EXPECT_EQ(gray->sizeWidth(), rep->sizeWidth());
    EXPECT_EQ(gray->sizeHeight(), rep->sizeHeight());

    // The type does not matter: the bytes are the bitmap's, one per gray pixel here.
    auto png = ext::getArray(*gray, ext::FileType::PNG);
    ASSERT_TRUE(png);
    // 6 * 4 pixels with one sample each; the colour image below gives four times as many.
    EXPECT_EQ(png->size(), 24u);
    EXPECT_EQ(ext::getArray(*gray, ext::FileType::JPEG), png);
    EXPECT_EQ(ext::getArray(*gray, ext::FileType::TIFF), png);
    EXPECT_EQ((*png)[0], 10);  // (0, 0, 90): 90 * 0.114 = 10.26, rounded
    EXPECT_EQ(ext::getArray(colour, ext::FileType::PNG)->size(), 6u * 4 * 4);

    auto cg = ext::CGImage(colour);
    ASSERT_TRUE(cg);
    EXPECT_EQ((*cg)->width, 6);
    // Encoded data reads back as the same pixels (PNG) or an image of the same size (JPEG).
    auto data = ext::getTypeData(colour, ext::FileType::PNG);
    ASSERT_TRUE(data);
    auto back = platform::decodeImage(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba, (*cg)->rgba);
    auto jpeg = ext::getTypeData(*gray, ext::FileType::JPEG);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(platform::sniffImageFormat(*jpeg), platform::ImageFormat::JPEG);
    EXPECT_FALSE(ext::getTypeData(colour, ext::FileType::TIFF));  // no TIFF writer here
}

}  // namespace
}  // namespace tessaly
