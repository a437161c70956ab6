/*
 * Checks how images are found by name and how image values compare. A lookup tries the resources
 * of the main bundle first, then the names registered at run time, and gives nothing if both fail.
 * The main bundle and the registered names outlive a single test, so the fixture sets up a small
 * application before each one and clears both afterwards.
 */
#include "Platform/Foundation/Image.h"

#include <gtest/gtest.h>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/Bundle.h"
#include "tests/support/TempRoot.h"

namespace platform {
namespace {

class ImageTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        PlistDict info;
        info.set("CFBundleIdentifier", "com.example.host");
        mkdir("/Applications/Host.app/Contents/Resources");
        ASSERT_TRUE(writePlistFile("/Applications/Host.app/Contents/Info.plist", info));
        writeFile("/Applications/Host.app/Contents/Resources/App_Cache.png", "png");
        writeFile("/Applications/Host.app/Contents/Resources/Trash.icns", "icns");
        // Comes last, when the property list and the resources are in place.
        Bundle::setMain("/Applications/Host.app");
    }
    void TearDown() override {
        Image::clearRegisteredNames();
        // An empty path leaves no main bundle, so none points into the root about to be torn down.
        Bundle::setMain(std::string());
        TempRootTest::TearDown();
    }
};

TEST_F(ImageTest, NamedLooksInTheMainBundleFirstThenTheRegisteredNames) {
    // The name is given without its extension; both the .png and the .icns file are found this
    // way.
    auto cache = Image::named("App_Cache");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->name(), "App_Cache");
    EXPECT_EQ(cache->path(), "/Applications/Host.app/Contents/Resources/App_Cache.png");
    EXPECT_EQ(Image::named("Trash")->path(),
              "/Applications/Host.app/Contents/Resources/Trash.icns");

    EXPECT_EQ(Image::named("NSFolder"), std::nullopt);
    Image::registerNamed("NSFolder", Image::withName("NSFolder", "/System/Folder.icns"));
    ASSERT_TRUE(Image::named("NSFolder"));
    EXPECT_EQ(Image::named("NSFolder")->path(), "/System/Folder.icns");

    // The bundle's own image wins over a registered one of the same name.
    Image::registerNamed("App_Cache", Image::withName("App_Cache", "/System/Other.png"));
    EXPECT_EQ(Image::named("App_Cache")->path(),
              "/Applications/Host.app/Contents/Resources/App_Cache.png");

    Image::clearRegisteredNames();
    EXPECT_EQ(Image::named("NSFolder"), std::nullopt);
    EXPECT_EQ(Image::named(""), std::nullopt);
    EXPECT_EQ(Image::named("Unknown"), std::nullopt);
}

TEST_F(ImageTest, WithoutAMainBundleOnlyRegisteredNamesAreFound) {
    Bundle::setMain(std::string());
    EXPECT_EQ(Image::named("App_Cache"), std::nullopt);
    Image::registerNamed("App_Cache", Image::withName("App_Cache"));
    EXPECT_EQ(Image::named("App_Cache"), Image::withName("App_Cache"));
}

TEST_F(ImageTest, ValuesCompareByNameAndPath) {
    Image empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.name(), "");
    EXPECT_EQ(empty, Image());

    // No such file was written: the value only records the path and takes its last part, extension
    // included, as the name.
    Image file = Image::withContentsOfFile("/Applications/Host.app/Contents/Resources/x.png");
    EXPECT_FALSE(file.isEmpty());
    EXPECT_EQ(file.name(), "x.png");
    EXPECT_EQ(file, Image::withName("x.png", "/Applications/Host.app/Contents/Resources/x.png"));
    // The names are equal, but one side has no path, and that is enough to differ.
    EXPECT_FALSE(file == Image::withName("x.png"));
    EXPECT_FALSE(file == empty);
    Image copy = file;
    EXPECT_EQ(copy, file);
}

}  // namespace
}  // namespace platform
