/*
 * Tests how a bundle is read from a folder, either in the .app layout or flat: its info values,
 * its resource paths and the reason when an info list is refused. The tests write files by logical
 * path under a temporary root and then build a Bundle over them. Opening by URL and the
 * process-wide main bundle are covered at the end. The fixture resets the main bundle after every
 * test.
 */
#include "Platform/Foundation/Bundle.h"

#include <gtest/gtest.h>

#include "tests/support/AppBuilder.h"
#include "tests/support/TempRoot.h"

namespace platform {
namespace {

class BundleTest : public testsupport::TempRootTest {
  protected:
    // Done before the base class cleans up, so that no main bundle set by a test outlives the
    // files it was made from.
    void TearDown() override {
        Bundle::setMain(std::string());
        TempRootTest::TearDown();
    }
    // An application bundle in the .app layout.
    void makeApp(PlistFormat infoFormat = PlistFormat::XML) {
        PlistDict info;
        info.set("CFBundleIdentifier", "com.example.host");
        info.set("CFBundleVersion", "12");
        info.set("ReInstallHelper", true);
        // A folder that bears a resource's name, used to show that the lookup wants a file. Making
        // it also makes the Contents and Resources folders that the writes below need.
        mkdir("/Applications/Host.app/Contents/Resources/Folder.plist");
        ASSERT_TRUE(writePlistFile("/Applications/Host.app/Contents/Info.plist", info, infoFormat));
        PlistDict feature;
        feature.set("1", PlistDict());
        ASSERT_TRUE(
            writePlistFile("/Applications/Host.app/Contents/Resources/Feature.plist", feature));
        writeFile("/Applications/Host.app/Contents/Resources/App_Cache.png", "\x89PNG");
    }
};

TEST_F(BundleTest, AppBundleGivesIdentifierInfoValuesAndResources) {
    // Both passes use the same application folder. The second one writes the lists over again,
    // with Info.plist in the binary format, and must give the same answers.
    for (auto format : {PlistFormat::XML, PlistFormat::Binary}) {
        makeApp(format);
        // The trailing slash is there to be dropped: the path and the resource paths below come
        // back without it.
        Bundle b("/Applications/Host.app/");
        EXPECT_EQ(b.bundlePath(), "/Applications/Host.app");
        EXPECT_EQ(b.bundleIdentifier(), "com.example.host");
        // A missing key gives a null pointer, so this has to stop the test before the value is
        // dereferenced.
        ASSERT_NE(b.objectForInfoDictionaryKey("CFBundleVersion"), nullptr);
        EXPECT_EQ(*b.objectForInfoDictionaryKey("CFBundleVersion")->asString(), "12");
        EXPECT_EQ(*b.objectForInfoDictionaryKey("ReInstallHelper")->asBool(), true);
        EXPECT_EQ(b.objectForInfoDictionaryKey("Missing"), nullptr);
        EXPECT_EQ(
            b.infoDictionary().keys(),
            (std::vector<std::string>{"CFBundleIdentifier", "CFBundleVersion", "ReInstallHelper"}));
        EXPECT_EQ(b.resourcePath(), "/Applications/Host.app/Contents/Resources");

        auto feature = b.pathForResource("Feature", "plist");
        ASSERT_TRUE(feature);
        EXPECT_EQ(*feature, "/Applications/Host.app/Contents/Resources/Feature.plist");
        EXPECT_EQ(dictionaryContentsOf(*feature).keys(), (std::vector<std::string>{"1"}));
        EXPECT_EQ(b.pathForResource("Missing", "plist"), std::nullopt);
        EXPECT_EQ(b.pathForResource("Folder", "plist"), std::nullopt);  // not a file
        // An empty name finds nothing; it doesn't become a search for a file called ".plist".
        EXPECT_EQ(b.pathForResource("", "plist"), std::nullopt);
        // Images are asked for without an extension, and the lookup adds it. "Feature" exists only
        // as a property list and so is not found as an image.
        EXPECT_EQ(b.pathForImageResource("App_Cache"),
                  "/Applications/Host.app/Contents/Resources/App_Cache.png");
        EXPECT_EQ(b.pathForImageResource("Feature"), std::nullopt);
        // The volume is case-insensitive: another spelling finds the same file.
        EXPECT_EQ(b.pathForImageResource("app_cache"),
                  "/Applications/Host.app/Contents/Resources/app_cache.png");
    }
}

TEST_F(BundleTest, FlatFolderHoldsItsInfoAndResourcesItself) {
    PlistDict info;
    info.set("CFBundleIdentifier", "com.example.flat");
    mkdir("/Library/Flat");
    ASSERT_TRUE(writePlistFile("/Library/Flat/Info.plist", info));
    writeFile("/Library/Flat/Feature.plist", "<plist><dict/></plist>");
    // There is no Contents folder here, so the folder itself serves as the resource folder and
    // Info.plist is read from directly inside it.
    Bundle b("/Library/Flat");
    EXPECT_EQ(b.bundleIdentifier(), "com.example.flat");
    EXPECT_EQ(b.resourcePath(), "/Library/Flat");
    EXPECT_EQ(b.pathForResource("Feature", "plist"), "/Library/Flat/Feature.plist");
}

TEST_F(BundleTest, MissingOrUnusableInfoGivesNoIdentifier) {
    // A bundle can be built over a folder that doesn't exist. It then answers with empty values,
    // not with an error.
    Bundle none("/Applications/None.app");
    EXPECT_EQ(none.bundleIdentifier(), std::nullopt);
    EXPECT_TRUE(none.infoDictionary().empty());
    EXPECT_EQ(none.pathForResource("Feature", "plist"), std::nullopt);

    // The list breaks off with its elements unclosed, so it can't be parsed.
    writeFile("/Applications/Broken.app/Contents/Info.plist", "<plist><dict>");
    EXPECT_EQ(Bundle("/Applications/Broken.app").bundleIdentifier(), std::nullopt);

    PlistDict info;
    // An empty string counts as no identifier, and so does the number 5 below, which is not turned
    // into the string "5".
    info.set("CFBundleIdentifier", "");
    mkdir("/Applications/Empty.app/Contents");
    ASSERT_TRUE(writePlistFile("/Applications/Empty.app/Contents/Info.plist", info));
    EXPECT_EQ(Bundle("/Applications/Empty.app").bundleIdentifier(), std::nullopt);

    PlistDict numeric;
    numeric.set("CFBundleIdentifier", 5);
    mkdir("/Applications/Num.app/Contents");
    ASSERT_TRUE(writePlistFile("/Applications/Num.app/Contents/Info.plist", numeric));
    EXPECT_EQ(Bundle("/Applications/Num.app").bundleIdentifier(), std::nullopt);

    // A missing Info.plist is no refusal and leaves the reason empty, while a list that is there
    // but can't be parsed gives one.
    EXPECT_TRUE(none.infoRefusal().empty());
    EXPECT_FALSE(Bundle("/Applications/Broken.app").infoRefusal().empty());

    // The braces matter: with parentheses this line would declare a function instead of an object.
    Bundle empty{std::string()};
    EXPECT_EQ(empty.bundleIdentifier(), std::nullopt);
    EXPECT_EQ(empty.resourcePath(), "");
    EXPECT_EQ(empty.pathForImageResource("App_Cache"), std::nullopt);
}

// An Info.plist is another program's list: one of shared references that expands to millions of
// values, or one above 1 MiB, is refused unbuilt, and the bundle says why.
TEST_F(BundleTest, InfoPlistBombsAndLargeListsAreRefusedWithAReason) {
    PlistDict top;
    // The list does have an identifier, so getting none below shows that the whole list was
    // refused and not just the part that expands.
    top.set("CFBundleIdentifier", "com.example.bomb");
    writeFile("/Applications/Bomb.app/Contents/Info.plist", testsupport::sharedReferencePlist(top));
    Bundle bomb("/Applications/Bomb.app");
    EXPECT_EQ(bomb.bundleIdentifier(), std::nullopt);
    EXPECT_NE(bomb.infoRefusal().find("too many values"), std::string::npos)
        << bomb.infoRefusal();

    PlistDict large;
    large.set("CFBundleIdentifier", "com.example.large");
    // The padding alone is 1048577 bytes, one more than 1 MiB, so the file is over the limit
    // whatever the rest of the list adds.
    large.set("Padding", std::string((1 << 20) + 1, 'x'));
    mkdir("/Applications/Large.app/Contents");
    ASSERT_TRUE(writePlistFile("/Applications/Large.app/Contents/Info.plist", large));
    Bundle big("/Applications/Large.app");
    EXPECT_EQ(big.bundleIdentifier(), std::nullopt);
    EXPECT_FALSE(big.infoRefusal().empty());
}

TEST_F(BundleTest, BundleFromURLOpensAnyFolderAndNothingElse) {
    // The qualified name is needed because the fixture has a makeApp of its own, which would hide
    // this one.
    testsupport::makeApp(root(), "/Applications/Xml.app", "com.example.xml", "", 1);
    testsupport::makeApp(root(), "/Applications/Bin.app", "com.example.bin", "", 1,
                         PlistFormat::Binary);
    testsupport::makeApp(root(), "/Applications/NoId.app", "", "No Id", 1);
    mkdir("/Applications/Utilities");
    writeFile("/Applications/file.app", "x");
    symlink("/Applications/Link.app", "/Applications/Xml.app");
    struct Case {
        const char* path;
        bool opens;
        std::optional<std::string> identifier;
    } cases[] = {
        {"/Applications/Xml.app", true, "com.example.xml"},
        {"/Applications/Bin.app", true, "com.example.bin"},
        {"/Applications/NoId.app", true, std::nullopt},
        {"/Applications/Utilities", true, std::nullopt},
        {"/Applications/Link.app", true, "com.example.xml"},
        {"/Applications/file.app", false, std::nullopt},
        {"/Applications/Missing.app", false, std::nullopt},
    };
    // Any folder opens, with or without an identifier, and a link to a folder is followed. The
    // assertion on opening comes first, so the identifier is compared only where there is a
    // bundle.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto b = Bundle::bundleWithURL(URL::fileURLWithPath(c.path));
        ASSERT_EQ(b != nullptr, c.opens);
        if (b) {
            EXPECT_EQ(b->bundleIdentifier(), c.identifier);
        }
    }
    // An empty URL has no folder to open, and a web address is turned down even though its path
    // ends like an application's.
    EXPECT_EQ(Bundle::bundleWithURL(URL()), nullptr);
    EXPECT_EQ(Bundle::bundleWithURL(*URL::fromString("https://example.com/Xml.app")), nullptr);
}

TEST_F(BundleTest, MainBundleIsEmptyUntilSetAndReplacedBundlesStayValid) {
    Bundle::setMain(std::string());
    EXPECT_EQ(Bundle::main().bundleIdentifier(), std::nullopt);
    makeApp();
    Bundle::setMain("/Applications/Host.app");
    // The reference is kept on purpose across the next setMain. Reading through it at the end
    // works only if the replaced bundle is not destroyed.
    const Bundle& first = Bundle::main();
    EXPECT_EQ(first.bundleIdentifier(), "com.example.host");
    EXPECT_EQ(Bundle::mainBundle()->bundlePath(), "/Applications/Host.app");

    // Nothing exists at this path, yet the bundle becomes the main one and reports the path it was
    // given.
    Bundle::setMain(std::make_shared<const Bundle>("/Applications/Other.app"));
    EXPECT_EQ(Bundle::main().bundlePath(), "/Applications/Other.app");
    EXPECT_EQ(first.bundleIdentifier(), "com.example.host");  // still alive
}

}  // namespace
}  // namespace platform
