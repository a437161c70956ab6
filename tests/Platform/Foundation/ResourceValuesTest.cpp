#include "Platform/Foundation/ResourceValues.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/Foundation/FileManager.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/TempRoot.h"

using namespace platform;

namespace {

const std::vector<URLResourceKey> kAllKeys = {
    NSURLFileSizeKey,
    NSURLIsDirectoryKey,
    NSURLIsRegularFileKey,
    NSURLIsSymbolicLinkKey,
    NSURLIsPackageKey,
    NSURLIsHiddenKey,
    NSURLPathKey,
    NSURLLocalizedNameKey,
    NSURLEffectiveIconKey,
    NSURLCreationDateKey,
    NSURLContentModificationDateKey,
    NSURLLocalizedTypeDescriptionKey,
};

}  // namespace

class ResourceValuesTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        writeFile("/r/file.txt", "hello");
        writeFile("/r/.hidden", "h");
        writeFile("/r/pic.PNG", "png");
        writeFile("/r/fake.app", "not a folder");
        writeFile("/r/Big.mp4", std::int64_t{1} << 33);  // sparse
        mkdir("/r/folder");
        mkdir("/r/Tool.app/Contents");
        mkdir("/r/Thing.Bundle");
        testsupport::makeApp(root(), "/r/Shown.app", "com.example.shown", "Shown Name", 10);
        testsupport::makeApp(root(), "/r/Plain.APP", "com.example.plain", "", 10,
                             PlistFormat::Binary);
        symlink("/r/link", "/r/folder");
        PlistDict shown;
        shown.set("CFBundleDisplayName", "Shown Bomb");
        writeFile("/r/Bomb.app/Contents/Info.plist", testsupport::sharedReferencePlist(shown));
    }
    static URLResourceValues valuesOf(const std::string& path,
                                      const std::vector<URLResourceKey>& keys = kAllKeys) {
        auto v = URL::fileURLWithPath(path).resourceValues(keys);
        EXPECT_TRUE(v) << path;
        return v.value_or(URLResourceValues{});
    }
};

TEST_F(ResourceValuesTest, KindsFromLstat) {
    struct Case {
        const char* path;
        std::optional<Int64> size;
        bool dir, regular, link, package, hidden;
        const char* name;
        const char* icon;
        const char* type;
    } cases[] = {
        {"/r/file.txt", 5, false, true, false, false, false, "file.txt", "NSDocument",
         "Plain Text Document"},
        {"/r/.hidden", 1, false, true, false, false, true, ".hidden", "NSDocument", "Document"},
        {"/r/pic.PNG", 3, false, true, false, false, false, "pic.PNG", "NSDocument", "PNG image"},
        {"/r/fake.app", 12, false, true, false, false, false, "fake.app", "NSDocument", "Document"},
        {"/r/Big.mp4", Int64{1} << 33, false, true, false, false, false, "Big.mp4", "NSDocument",
         "MPEG-4 movie"},
        {"/r/folder", std::nullopt, true, false, false, false, false, "folder", "NSFolder",
         "Folder"},
        // An application is shown by its display name, else without its extension.
        {"/r/Tool.app", std::nullopt, true, false, false, true, false, "Tool", "NSApplicationIcon",
         "Application"},
        {"/r/Shown.app", std::nullopt, true, false, false, true, false, "Shown Name",
         "NSApplicationIcon", "Application"},
        {"/r/Plain.APP", std::nullopt, true, false, false, true, false, "Plain",
         "NSApplicationIcon", "Application"},
        // An Info.plist of shared references is not built: the file name stands.
        {"/r/Bomb.app", std::nullopt, true, false, false, true, false, "Bomb",
         "NSApplicationIcon", "Application"},
        {"/r/Thing.Bundle", std::nullopt, true, false, false, true, false, "Thing.Bundle",
         "NSFolder", "Bundle"},
        // The link itself: not a folder, its size is the length of its target text.
        {"/r/link", static_cast<Int64>(0), false, false, true, false, false, "link", "NSDocument",
         "Alias"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        URLResourceValues v = valuesOf(c.path);
        if (std::string(c.path) == "/r/link")
            EXPECT_EQ(v.fileSize, static_cast<Int64>(host("/r/folder").size()));
        else
            EXPECT_EQ(v.fileSize, c.size);
        EXPECT_EQ(v.isDirectory, c.dir);
        EXPECT_EQ(v.isRegularFile, c.regular);
        EXPECT_EQ(v.isSymbolicLink, c.link);
        EXPECT_EQ(v.isPackage, c.package);
        EXPECT_EQ(v.isHidden, c.hidden);
        EXPECT_EQ(v.localizedName, c.name);
        EXPECT_EQ(v.path, c.path);
        ASSERT_TRUE(v.effectiveIcon);
        EXPECT_EQ(v.effectiveIcon->name(), c.icon);
        EXPECT_EQ(v.localizedTypeDescription, c.type);
        ASSERT_TRUE(v.contentModificationDate);
    }
}

TEST_F(ResourceValuesTest, OnlyTheKeysAskedForAreFilled) {
    for (URLResourceKey key : kAllKeys) {
        URLResourceValues v = valuesOf("/r/file.txt", {key});
        int filled = v.fileSize.has_value() + v.isDirectory.has_value() +
                     v.isRegularFile.has_value() + v.isSymbolicLink.has_value() +
                     v.isPackage.has_value() + v.isHidden.has_value() + v.path.has_value() +
                     v.localizedName.has_value() + v.effectiveIcon.has_value() +
                     v.creationDate.has_value() + v.contentModificationDate.has_value() +
                     v.localizedTypeDescription.has_value();
        // The birth time may be missing on this volume; every other key gives a value.
        EXPECT_EQ(filled, key == NSURLCreationDateKey ? int(v.creationDate.has_value()) : 1)
            << static_cast<int>(key);
    }
    URLResourceValues none = valuesOf("/r/file.txt", {});
    EXPECT_FALSE(none.fileSize || none.isDirectory || none.path || none.effectiveIcon);
}

TEST_F(ResourceValuesTest, Dates) {
    setMtime("/r/file.txt", Date(1500000000.5));
    URLResourceValues v = valuesOf("/r/file.txt");
    ASSERT_TRUE(v.contentModificationDate);
    EXPECT_NEAR(v.contentModificationDate->timeIntervalSince1970(), 1500000000.5, 1e-6);
    if (v.creationDate) {
        // A birth time is when the file was made here, not the mtime it was given.
        EXPECT_GT(v.creationDate->timeIntervalSince1970(), 1500000001.0);
        EXPECT_LE(v.creationDate->timeIntervalSince1970(),
                  systemNow().timeIntervalSince1970() + 1.0);
    }
}

TEST_F(ResourceValuesTest, NothingForWhatCannotBeLookedAt) {
    EXPECT_FALSE(URL::fileURLWithPath("/r/missing").resourceValues(kAllKeys));
    EXPECT_FALSE(URL().resourceValues(kAllKeys));
    EXPECT_FALSE(URL::fromString("https://example.com/r/file.txt")->resourceValues(kAllKeys));
    // The empty path is never the working directory.
    char buf[4096];
    ASSERT_TRUE(getcwd(buf, sizeof buf));
    std::string saved = buf;
    ASSERT_EQ(chdir(host("/r").c_str()), 0);
    EXPECT_FALSE(URL::fileURLWithPath("").resourceValues({NSURLIsDirectoryKey}));
    EXPECT_FALSE(FileManager::defaultManager()->fileExists(URL().path()));
    EXPECT_FALSE(FileManager::defaultManager()->enumerator(URL()));
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST_F(ResourceValuesTest, IconProviderAndPackageListAreReplaceable) {
    setIconProvider([](const URL& url, bool isDirectory, bool isPackage) -> std::optional<Image> {
        if (url.lastPathComponent() == "file.txt") return std::nullopt;
        return Image::withName(std::string(isDirectory ? "D" : "F") + (isPackage ? "P" : ""));
    });
    EXPECT_FALSE(valuesOf("/r/file.txt", {NSURLEffectiveIconKey}).effectiveIcon);
    EXPECT_EQ(valuesOf("/r/Tool.app", {NSURLEffectiveIconKey}).effectiveIcon->name(), "DP");
    EXPECT_EQ(valuesOf("/r/pic.PNG", {NSURLEffectiveIconKey}).effectiveIcon->name(), "F");
    setIconProvider({});
    // The default images are shared values.
    EXPECT_EQ(valuesOf("/r/folder", {NSURLEffectiveIconKey}).effectiveIcon,
              valuesOf("/r/Thing.Bundle", {NSURLEffectiveIconKey}).effectiveIcon);

    setPackageExtensions({"Bundle"});
    EXPECT_EQ(valuesOf("/r/Tool.app", {NSURLIsPackageKey}).isPackage, false);
    EXPECT_EQ(valuesOf("/r/Thing.Bundle", {NSURLIsPackageKey}).isPackage, true);
    resetPackageExtensions();
    EXPECT_EQ(valuesOf("/r/Tool.app", {NSURLIsPackageKey}).isPackage, true);
    EXPECT_TRUE(isPackageExtension("prefPane"));
    EXPECT_TRUE(isPackageExtension("PHOTOSLIBRARY"));
    EXPECT_FALSE(isPackageExtension("txt"));
    EXPECT_FALSE(isPackageExtension(""));
}

TEST_F(ResourceValuesTest, ACacheAnswersWithoutTheDisk) {
    URL url = URL::fileURLWithPath("/r/never-there", false);
    FileStatus facts;
    facts.type = FileStatus::Type::regular;
    facts.mode = S_IFREG | 0644;
    facts.size = 42;
    url.setResourceCache(std::make_shared<const FileStatus>(facts));
    auto v = url.resourceValues({NSURLFileSizeKey, NSURLLocalizedNameKey});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fileSize, 42);
    EXPECT_EQ(v->localizedName, "never-there");
    // Derived URLs describe other items and carry no cache.
    EXPECT_FALSE(url.deletingLastPathComponent().resourceCache());
}

TEST(ResourceValuesTypeTest, DescriptionsByExtension) {
    struct Case {
        const char* name;
        bool dir, package, link;
        const char* text;
    } cases[] = {
        {"a.png", false, false, false, "PNG image"},
        {"b.JPG", false, false, false, "JPEG image"},
        {"b.jpeg", false, false, false, "JPEG image"},
        {"c.txt", false, false, false, "Plain Text Document"},
        {"d.zip", false, false, false, "ZIP archive"},
        {"e.mp4", false, false, false, "MPEG-4 movie"},
        {"f.weird", false, false, false, "Document"},
        {"noext", false, false, false, "Document"},
        {"folder.png", true, false, false, "Folder"},
        {"X.app", true, true, false, "Application"},
        {"Y.kext", true, true, false, "Kernel Extension"},
        {"Z.saver", true, true, false, "Package"},
        {"l.png", false, false, true, "Alias"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localizedTypeDescriptionFor(c.name, c.dir, c.package, c.link), c.text) << c.name;
}
