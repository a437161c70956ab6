/*
 * Checks the gray values getGray returns for an image scaled through a Metal device. Uniform
 * images keep every scaled pixel the same, so only the arithmetic shows, and inputs that cannot be
 * scaled give no value at all rather than an empty array.
 */
#include "Tessaly/Units/NewMetalScaleImageService.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/TempRoot.h"
#include "tests/support/TestImages.h"

namespace tessaly {
namespace {

using platform::URL;
using testsupport::RGBA;

class NewMetalScaleImageServiceTest : public testsupport::TempRootTest {
  protected:
    URL image(const std::string& name, RGBA colour) {
        const std::string path = "/Users/alice/" + name;
        testsupport::writeImage(root(), path, testsupport::solidBitmap(90, 70, colour),
                                platform::ImageFormat::PNG);
        return URL::fileURLWithPath(path);
    }
    std::shared_ptr<platform::MTLDevice> device = platform::MTLCreateSystemDefaultDevice();
};

TEST_F(NewMetalScaleImageServiceTest, UniformColoursGiveOneTruncationOfTheSingleSum) {
    // The weighted channels are added before the one truncation: red, green and blue alone give
    // 76, 150 and 28, which make 254, yet white is 255. For 7 the sum falls just short and is cut
    // to 6.
    const struct {
        RGBA colour;
        platform::Int gray;
    } cases[] = {
        {{255, 255, 255}, 255}, {{0, 0, 0}, 0},         {{255, 0, 0}, 76},  {{0, 255, 0}, 150},
        {{0, 0, 255}, 28},      {{128, 128, 128}, 128}, {{10, 10, 10}, 10}, {{7, 7, 7}, 6},
    };
    for (const auto& c : cases) {
        // The size is cut to whole pixels, 7 by 6, hence 42 values.
        NewMetalScaleImageService service(device, image("c.png", c.colour), {7.9, 6.2});
        auto gray = service.getGray();
        ASSERT_TRUE(gray);
        EXPECT_EQ(*gray, std::vector<platform::Int>(42, c.gray)) << int(c.colour.r);
        EXPECT_EQ(service.getGray(), gray);  // every call scales again, the same way
    }
}

TEST_F(NewMetalScaleImageServiceTest, NothingToScaleGivesNothingOnEveryCall) {
    NewMetalScaleImageService missing(device, URL::fileURLWithPath("/Users/alice/none.png"),
                                      {8, 8});
    EXPECT_FALSE(missing.getGray());
    EXPECT_FALSE(missing.getGray());
    const URL ok = image("ok.png", {1, 2, 3});
    using Size = NewMetalScaleImageService::CGSize;
    // 0.9 is cut to 0, so it fails just as a negative or NaN side does.
    for (Size size : {Size{0.9, 5}, Size{5, -1}, Size{std::nan(""), 4}})
        EXPECT_FALSE(NewMetalScaleImageService(device, ok, size).getGray());
    EXPECT_FALSE(NewMetalScaleImageService(nullptr, ok, {4, 4}).getGray());
    EXPECT_EQ(NewMetalScaleImageService(device, ok, {1, 1}).getGray()->size(), 1u);
}

}  // namespace
}  // namespace tessaly
