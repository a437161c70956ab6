/*
 * Checks the content types worked out for files, folders, packages and links in a temporary root,
 * first through contentTypeTree and then through NSMetadataItem attributes. The file and folder
 * helpers create an item under /Users/alice on the host and return its logical URL, which the
 * look-up resolves inside the root. A tree runs from the most specific identifier to more general
 * ones, and kindOf reduces it to one word as a scan would. The type provider is set outside the
 * fixture, so TearDown clears it before the root goes.
 */
#include "Platform/Spotlight/MetadataItem.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "tests/support/TempRoot.h"

using platform::ContentTypeTree;
using platform::NSMetadataItem;
using platform::URL;

namespace {

class MetadataItemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_ = std::make_unique<testsupport::TempRoot>();
        root_ = temp_->hostRoot();
    }
    void TearDown() override {
        platform::setContentTypeTreeProvider(nullptr);
        temp_.reset();
    }

    // Opening the stream creates the file but no folders, so /Users/alice must already exist in
    // the root. The content does not matter to the expected types, which follow the name.
    URL file(const std::string& name) {
        std::ofstream(root_ + "/Users/alice/" + name) << "x";
        return URL::fileURLWithPath("/Users/alice/" + name);
    }
    URL folder(const std::string& name) {
        std::filesystem::create_directories(root_ + "/Users/alice/" + name);
        return URL::fileURLWithPath("/Users/alice/" + name);
    }

    std::unique_ptr<testsupport::TempRoot> temp_;
    std::string root_;
};

// The large-files scan sorts a file by the first identifier of its tree that names one of
// these words, in this order of precedence within one identifier.
std::string kindOf(const ContentTypeTree& tree) {
    // The outer loop follows the tree, so an earlier identifier wins over a later one whatever its
    // word. For photo.jpg, public.jpeg holds none of the words and public.image then gives
    // "image".
    for (const auto& id : tree)
        for (const char* word : {"image", "movie", "audio", "archive"})
            if (id.find(word) != std::string::npos) return word;
    return "other";
}

TEST_F(MetadataItemTest, FileTreesFollowTheExtension) {
    // The names cover upper-case extensions, a double extension where the last part decides, and
    // unknown or absent extensions, which fall back to public.data. Where the first identifier
    // holds no kind word, as with public.mpeg-4, the kind has to come from a later entry of the
    // tree.
    struct Case {
        const char* name;
        const char* first;
        const char* kind;
    } cases[] = {
        {"a.jpg", "public.jpeg", "image"},
        {"B.JPEG", "public.jpeg", "image"},
        {"c.png", "public.png", "image"},
        {"d.heic", "public.heic", "image"},
        {"e.gif", "com.compuserve.gif", "image"},
        {"f.mp4", "public.mpeg-4", "movie"},
        {"g.MOV", "com.apple.quicktime-movie", "movie"},
        {"h.mkv", "org.matroska.mkv", "movie"},
        {"i.mp3", "public.mp3", "audio"},
        {"j.m4a", "com.apple.m4a-audio", "audio"},
        {"k.wav", "com.microsoft.waveform-audio", "audio"},
        {"l.zip", "public.zip-archive", "archive"},
        {"m.tar.gz", "org.gnu.gnu-zip-archive", "archive"},
        {"n.7z", "org.7-zip.7-zip-archive", "archive"},
        {"o.txt", "public.plain-text", "other"},
        {"p.pdf", "com.adobe.pdf", "other"},
        {"q.cpp", "public.c-plus-plus-source", "other"},
        {"r.py", "public.python-script", "other"},
        {"s.json", "public.json", "other"},
        {"t.unknownext", "public.data", "other"},
        {"noextension", "public.data", "other"},
        {"Fake.app", "public.data", "other"},  // a plain file, not a bundle
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tree = platform::contentTypeTree(file(c.name));
        ASSERT_TRUE(tree);
        ASSERT_FALSE(tree->empty());
        EXPECT_EQ(tree->front(), c.first);
        EXPECT_EQ(kindOf(*tree), c.kind);
        EXPECT_NE(std::find(tree->begin(), tree->end(), "public.item"), tree->end());
    }
    // Comparing whole trees fixes the order and the length too, which the loop above leaves open.
    EXPECT_EQ(*platform::contentTypeTree(file("photo.jpg")),
              (ContentTypeTree{"public.jpeg", "public.image", "public.data", "public.item",
                               "public.content"}));
    EXPECT_EQ(*platform::contentTypeTree(file("blob.bin")),
              (ContentTypeTree{"public.data", "public.item"}));
}

TEST_F(MetadataItemTest, DirectoriesPackagesAndLinks) {
    // A folder's tree has no public.data, unlike that of a plain file with an unknown extension.
    EXPECT_EQ(*platform::contentTypeTree(folder("Documents")),
              (ContentTypeTree{"public.folder", "public.directory", "public.item"}));
    // A folder named like a file type is still a folder.
    EXPECT_EQ(platform::contentTypeTree(folder("shots.jpg"))->front(), "public.folder");

    // The same extension on a plain file gives public.data in the table above; here the item is a
    // directory, so it counts as an application.
    auto app = *platform::contentTypeTree(folder("Tool.app"));
    EXPECT_EQ(app.front(), "com.apple.application-bundle");
    EXPECT_NE(std::find(app.begin(), app.end(), "public.directory"), app.end());

    auto library = *platform::contentTypeTree(folder("Photos Library.photoslibrary"));
    EXPECT_NE(std::find(library.begin(), library.end(), "com.apple.package"), library.end());
    // A photo library must not be sorted with the images, so no identifier in its tree may contain
    // a kind word.
    EXPECT_EQ(kindOf(library), "other");

    // This package gets the general package type as its first entry, with no type of its own.
    auto pages = *platform::contentTypeTree(folder("Letter.pages"));
    EXPECT_EQ(pages, (ContentTypeTree{"com.apple.package", "public.directory", "public.item"}));

    file("real.jpg");
    // The target is the host path, so the link resolves to a real JPEG. Both the target and the
    // extension suggest an image, yet the link's own type is expected.
    ASSERT_EQ(symlink((root_ + "/Users/alice/real.jpg").c_str(),
                      (root_ + "/Users/alice/link.jpg").c_str()),
              0);
    EXPECT_EQ(platform::contentTypeTree(URL::fileURLWithPath("/Users/alice/link.jpg"))->front(),
              "public.symlink");
}

TEST_F(MetadataItemTest, NothingForMissingItemsAndOtherSchemes) {
    URL missing = URL::fileURLWithPath("/Users/alice/gone.jpg", false);
    EXPECT_FALSE(platform::contentTypeTree(missing));
    EXPECT_FALSE(NSMetadataItem::make(missing));
    // The constructor accepts a missing item where make refuses it, so the absence shows only when
    // an attribute is asked for.
    EXPECT_FALSE(NSMetadataItem(missing).valueForAttribute(platform::kMDItemContentTypeTree));
    EXPECT_FALSE(platform::contentTypeTree(URL()));
    // The .jpg extension is not enough: the URL must also be a file URL.
    EXPECT_FALSE(platform::contentTypeTree(*URL::fromString("https://example.com/a.jpg")));
}

TEST_F(MetadataItemTest, ItemAttributes) {
    auto item = NSMetadataItem::make(file("clip.mp4"));
    ASSERT_TRUE(item);
    auto tree = item->valueForAttribute(platform::kMDItemContentTypeTree);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->asArray());
    ASSERT_FALSE(tree->asArray()->empty());
    // The tree arrives as a property list array, so each element's type is checked before the
    // first is read as a string.
    for (const auto& v : *tree->asArray()) EXPECT_TRUE(v.isString());
    EXPECT_EQ(*tree->asArray()->front().asString(), "public.mpeg-4");

    // The single content type equals the first entry of the tree.
    auto type = item->valueForAttribute(platform::kMDItemContentType);
    ASSERT_TRUE(type);
    ASSERT_TRUE(type->asString());
    EXPECT_EQ(*type->asString(), "public.mpeg-4");

    EXPECT_FALSE(item->valueForAttribute("kMDItemNoSuchThing"));
}

TEST_F(MetadataItemTest, ProviderReplacesTheLookUpUntilCleared) {
    URL u = file("clip.mp4");
    // The return type is written out because the two returns have different types, which a lambda
    // cannot deduce by itself.
    platform::setContentTypeTreeProvider([](const URL& url) -> std::optional<ContentTypeTree> {
        if (url.lastPathComponent() == "clip.mp4") return ContentTypeTree{"com.example.custom"};
        return std::nullopt;
    });
    EXPECT_EQ(*platform::contentTypeTree(u), ContentTypeTree{"com.example.custom"});
    // The provider decides, also for items that do not exist.
    EXPECT_TRUE(NSMetadataItem::make(URL::fileURLWithPath("/nowhere/clip.mp4", false)));
    // The file exists and has a known extension, but nothing from the provider means no item; the
    // built-in look-up is not tried as a fallback.
    EXPECT_FALSE(NSMetadataItem::make(file("other.jpg")));

    platform::setContentTypeTreeProvider(nullptr);
    EXPECT_EQ(platform::contentTypeTree(u)->front(), "public.mpeg-4");
}

}  // namespace
