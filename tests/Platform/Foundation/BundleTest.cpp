#include "Platform/Foundation/Bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Foundation/FileSystemRoot.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class BundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bundletest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        host_ = tmpl;
        ASSERT_TRUE(setFileSystemRoot(host_));
    }
    void TearDown() override {
        Bundle::setMain(std::string());
        setFileSystemRoot("/");
        fs::remove_all(host_);
    }
    void writeHost(const std::string& rel, const std::string& bytes) {
        fs::create_directories(fs::path(host_ + rel).parent_path());
        std::ofstream(host_ + rel, std::ios::binary) << bytes;
    }
    // An application bundle in the .app layout.
    void makeApp(PlistFormat infoFormat = PlistFormat::XML) {
        PlistDict info;
        info.set("CFBundleIdentifier", "com.example.host");
        info.set("CFBundleVersion", "12");
        info.set("ReInstallHelper", true);
        fs::create_directories(host_ + "/Applications/Host.app/Contents/Resources/Folder.plist");
        ASSERT_TRUE(writePlistFile("/Applications/Host.app/Contents/Info.plist", info, infoFormat));
        PlistDict feature;
        feature.set("1", PlistDict());
        ASSERT_TRUE(
            writePlistFile("/Applications/Host.app/Contents/Resources/Feature.plist", feature));
        writeHost("/Applications/Host.app/Contents/Resources/App_Cache.png", "\x89PNG");
    }
    std::string host_;
};

TEST_F(BundleTest, AppBundleGivesIdentifierInfoValuesAndResources) {
    for (auto format : {PlistFormat::XML, PlistFormat::Binary}) {
        makeApp(format);
        Bundle b("/Applications/Host.app/");
        EXPECT_EQ(b.bundlePath(), "/Applications/Host.app");
        EXPECT_EQ(b.bundleIdentifier(), "com.example.host");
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
        EXPECT_EQ(b.pathForResource("", "plist"), std::nullopt);
        EXPECT_EQ(b.pathForImageResource("App_Cache"),
                  "/Applications/Host.app/Contents/Resources/App_Cache.png");
        EXPECT_EQ(b.pathForImageResource("Feature"), std::nullopt);
    }
}

TEST_F(BundleTest, FlatFolderHoldsItsInfoAndResourcesItself) {
    PlistDict info;
    info.set("CFBundleIdentifier", "com.example.flat");
    fs::create_directories(host_ + "/Library/Flat");
    ASSERT_TRUE(writePlistFile("/Library/Flat/Info.plist", info));
    writeHost("/Library/Flat/Feature.plist", "<plist><dict/></plist>");
    Bundle b("/Library/Flat");
    EXPECT_EQ(b.bundleIdentifier(), "com.example.flat");
    EXPECT_EQ(b.resourcePath(), "/Library/Flat");
    EXPECT_EQ(b.pathForResource("Feature", "plist"), "/Library/Flat/Feature.plist");
}

TEST_F(BundleTest, MissingOrUnusableInfoGivesNoIdentifier) {
    Bundle none("/Applications/None.app");
    EXPECT_EQ(none.bundleIdentifier(), std::nullopt);
    EXPECT_TRUE(none.infoDictionary().empty());
    EXPECT_EQ(none.pathForResource("Feature", "plist"), std::nullopt);

    writeHost("/Applications/Broken.app/Contents/Info.plist", "<plist><dict>");
    EXPECT_EQ(Bundle("/Applications/Broken.app").bundleIdentifier(), std::nullopt);

    PlistDict info;
    info.set("CFBundleIdentifier", "");
    fs::create_directories(host_ + "/Applications/Empty.app/Contents");
    ASSERT_TRUE(writePlistFile("/Applications/Empty.app/Contents/Info.plist", info));
    EXPECT_EQ(Bundle("/Applications/Empty.app").bundleIdentifier(), std::nullopt);

    PlistDict numeric;
    numeric.set("CFBundleIdentifier", 5);
    fs::create_directories(host_ + "/Applications/Num.app/Contents");
    ASSERT_TRUE(writePlistFile("/Applications/Num.app/Contents/Info.plist", numeric));
    EXPECT_EQ(Bundle("/Applications/Num.app").bundleIdentifier(), std::nullopt);

    Bundle empty{std::string()};
    EXPECT_EQ(empty.bundleIdentifier(), std::nullopt);
    EXPECT_EQ(empty.resourcePath(), "");
    EXPECT_EQ(empty.pathForImageResource("App_Cache"), std::nullopt);
}

TEST_F(BundleTest, MainBundleIsEmptyUntilSetAndReplacedBundlesStayValid) {
    Bundle::setMain(std::string());
    EXPECT_EQ(Bundle::main().bundleIdentifier(), std::nullopt);
    makeApp();
    Bundle::setMain("/Applications/Host.app");
    const Bundle& first = Bundle::main();
    EXPECT_EQ(first.bundleIdentifier(), "com.example.host");
    EXPECT_EQ(Bundle::mainBundle()->bundlePath(), "/Applications/Host.app");

    Bundle::setMain(std::make_shared<const Bundle>("/Applications/Other.app"));
    EXPECT_EQ(Bundle::main().bundlePath(), "/Applications/Other.app");
    EXPECT_EQ(first.bundleIdentifier(), "com.example.host");  // still alive
}

}  // namespace
}  // namespace platform
