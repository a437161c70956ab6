/*
 * Writes small property lists to a temporary root and checks the tree of modules, features and
 * categories that getModule builds from them. The free functions assemble XML from the inside out:
 * url lists go into categories, categories into features, features into modules, and plist wraps
 * the modules in a root dictionary. The tests then follow the tree down from the loaded modules,
 * checking order, links up, expanded urls and the categories made for special feature types.
 * Malformed input must yield an empty tree or a skipped element.
 */
#include <gtest/gtest.h>

#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "tests/support/TempRoot.h"

using namespace tessaly;

namespace {

// The urls argument is ready-made XML, normally from urlList; left empty, the category has no urls
// key at all. Titles are "C" plus the finder, which tells categories from the file apart from
// synthetic ones.
std::string category(int finder, const std::string& type, const std::string& urls = "") {
    return "<dict><key>finder</key><integer>" + std::to_string(finder) +
           "</integer><key>status</key><integer>1</integer><key>title</key><string>C" +
           std::to_string(finder) +
           "</string><key>image</key><string>none</string><key>description</key><string>d"
           "</string><key>type</key><string>" +
           type + "</string>" + urls + "</dict>";
}

// Texts go into the XML unescaped, so they must not contain characters such as & or <.
std::string urlList(std::initializer_list<std::string> urls) {
    std::string s = "<key>urls</key><array>";
    for (auto& u : urls) s += "<dict><key>url</key><string>" + u + "</string></dict>";
    return s + "</array>";
}

// An empty type or categories argument leaves the whole key out, so these tests exercise an absent
// key and not an empty value.
std::string feature(int finder, const std::string& type, const std::string& categories) {
    std::string s = "<dict><key>finder</key><integer>" + std::to_string(finder) +
                    "</integer><key>status</key><integer>-1</integer><key>image</key><string>x"
                    "</string><key>title</key><string>F" +
                    std::to_string(finder) + "</string><key>description</key><string>fd</string>";
    if (!type.empty()) s += "<key>type</key><string>" + type + "</string>";
    if (!categories.empty()) s += "<key>category</key><array>" + categories + "</array>";
    return s + "</dict>";
}

// Unlike the category key of a feature, the module key is written even without features, giving an
// empty array.
std::string module(int finder, const std::string& features) {
    return "<dict><key>finder</key><integer>" + std::to_string(finder) +
           "</integer><key>title</key><string>M" + std::to_string(finder) +
           "</string><key>image</key><string>m</string><key>description</key><string>md"
           "</string><key>version</key><string>1.2</string><key>type</key><string>T</string>"
           "<key>module</key><array>" +
           features + "</array></dict>";
}

std::string plist(const std::string& rootBody) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + rootBody +
           "</dict></plist>";
}

class ModuleCatalogueTest : public testsupport::TempRootTest {
protected:
    // Repeated calls within a test reuse one path, so each body must be written before getModule
    // reads it.
    std::vector<std::shared_ptr<ModuleInformation>> load(const std::string& body) {
        writeFile("/catalogue/Feature.plist", body);
        return ModuleInformation::getModule("/catalogue/Feature.plist");
    }
};

}  // namespace

TEST_F(ModuleCatalogueTest, BuildsLinkedTreeSortedByFinder) {
    // The file lists module 2 before module 1 and the categories as 3, 1, 2, so finding both in
    // ascending order shows a sort by finder. Features 5 and 1 are placed the other way round to
    // show that they are not sorted.
    auto modules = load(plist(
        "<key>b</key>" +
        module(2, feature(5, "", category(3, "SystemCache") + category(1, "EmailAttachment") +
                                     category(2, "systemcache")) +
                      feature(1, "", "")) +
        "<key>a</key>" + module(1, "")));
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0]->finderID(), 1);
    EXPECT_TRUE(modules[0]->featureInfo.empty());
    auto& m = modules[1];
    EXPECT_EQ(m->title, "M2");
    EXPECT_EQ(m->version, "1.2");
    ASSERT_EQ(m->featureInfo.size(), 2u);
    // Features keep the file's order even when their finder values descend.
    EXPECT_EQ(m->featureInfo[0]->finderID(), 5);
    EXPECT_EQ(m->featureInfo[1]->finderID(), 1);
    EXPECT_TRUE(m->featureInfo[1]->categoryInfo.empty());
    auto f = m->featureInfo[0];
    EXPECT_EQ(f->state, -1);
    EXPECT_EQ(f->moduleInfo(), m);
    ASSERT_EQ(f->categoryInfo.size(), 3u);
    // Values are gathered in sorted order: category 1 is EmailAttachment, kind 4; category 2 has
    // "systemcache" in lower case and falls back to kind 1; category 3 is SystemCache, kind 2.
    std::vector<Int> ids, kinds;
    for (auto& c : f->categoryInfo) {
        ids.push_back(c->finderID());
        kinds.push_back(c->kind);
        EXPECT_EQ(c->featureInfo(), f);
        EXPECT_EQ(c->levelInt, 0);
        EXPECT_FALSE(c->childrenCateogry.has_value());
        EXPECT_EQ(c->hashValueString().size(), 32u);
    }
    EXPECT_EQ(ids, (std::vector<Int>{1, 2, 3}));
    // Only the exact type texts map to their kinds.
    EXPECT_EQ(kinds, (std::vector<Int>{4, 1, 2}));
}

TEST_F(ModuleCatalogueTest, UrlTextsKeepOnePlacePerElement) {
    auto modules = load(plist(
        "<key>m</key>" +
        module(0, feature(0, "",
                          category(0, "Common",
                                   urlList({"file://~/Library/Caches/",
                                            "file://~/Library/Application Support/x/",
                                            "file:///a/50%zz", "file://~/a/file://~/b",
                                            "file://~Library/"}))))));
    ASSERT_EQ(modules.size(), 1u);
    auto& urls = modules[0]->featureInfo[0]->categoryInfo[0]->urls;
    // Five texts give five urls even though one does not parse, so a position in the file's list
    // stays valid in the loaded one.
    ASSERT_EQ(urls.size(), 5u);
    EXPECT_EQ(urls[0].absoluteString(), "file:///Users/alice/Library/Caches/");
    // A blank is encoded, so the text parses.
    EXPECT_EQ(urls[1].path(), "/Users/alice/Library/Application Support/x");
    // A text that does not parse names nothing; it is never the working directory.
    EXPECT_EQ(urls[2].path(), "");
    EXPECT_EQ(urls[2], platform::URL::fileURLWithPath(""));
    EXPECT_EQ(urls[3].absoluteString(), "file:///Users/alice/a/file:///Users/alice/b");
    EXPECT_EQ(urls[4].absoluteString(), "file://~Library/");
}

TEST_F(ModuleCatalogueTest, LargeAndOldFeatureNestsItsCategoriesUnderAll) {
    auto modules = load(plist("<key>m</key>" +
                              module(0, feature(4, "LaregeAndOldFiles",
                                                category(2, "Common") + category(0, "Common")) +
                                            feature(5, "LaregeAndOldFiles", ""))));
    auto f = modules[0]->featureInfo[0];
    // The file's two categories do not appear at this level: one synthetic "All" takes their place
    // and holds them, sorted by finder, in childrenCateogry.
    ASSERT_EQ(f->categoryInfo.size(), 1u);
    auto all = f->categoryInfo[0];
    EXPECT_EQ(all->title, "All");
    EXPECT_EQ(all->finderID(), 0);
    EXPECT_EQ(all->kind, 5);
    EXPECT_EQ(all->state, 0);
    EXPECT_EQ(all->levelInt, 0);
    EXPECT_TRUE(all->icon.isEmpty());
    ASSERT_TRUE(all->childrenCateogry);
    ASSERT_EQ(all->childrenCateogry->size(), 2u);
    for (auto& c : *all->childrenCateogry) {
        EXPECT_EQ(c->levelInt, 1);
        EXPECT_EQ(c->featureInfo(), f);
        // Nesting runs downwards through the list alone. Code going up from a nested category has
        // to use featureInfo, since parentCategory is null here.
        EXPECT_EQ(c->parentCategory(), nullptr);
    }
    EXPECT_EQ((*all->childrenCateogry)[0]->finderID(), 0);
    // Without categories in the file the list is present and empty.
    auto g = modules[0]->featureInfo[1];
    ASSERT_EQ(g->categoryInfo.size(), 1u);
    ASSERT_TRUE(g->categoryInfo[0]->childrenCateogry);
    EXPECT_TRUE(g->categoryInfo[0]->childrenCateogry->empty());
}

TEST_F(ModuleCatalogueTest, UninstallerGetsThreeSyntheticCategories) {
    auto modules = load(plist(
        "<key>m</key>" +
        module(0, feature(3, "Uninstaller",
                          category(0, "Common") + category(1, "Common") + category(2, "Common")))));
    // The file also lists three categories, but these carry other titles and kind 6 instead of 1,
    // so they replace the file's own and do not extend them.
    auto& cats = modules[0]->featureInfo[0]->categoryInfo;
    ASSERT_EQ(cats.size(), 3u);
    const char* titles[] = {"All", "Unused", "Leftovers"};
    for (Int i = 0; i < 3; ++i) {
        EXPECT_EQ(cats[i]->title, titles[i]);
        EXPECT_EQ(cats[i]->finderID(), i);
        EXPECT_EQ(cats[i]->kind, 6);
        ASSERT_TRUE(cats[i]->childrenCateogry);
        EXPECT_TRUE(cats[i]->childrenCateogry->empty());
    }
}

TEST_F(ModuleCatalogueTest, BadFilesGiveEmptyTreesAndMalformedElementsAreSkipped) {
    // The failures come in order of depth: no file, text that is no property list, a root that is
    // an array, and a root dictionary without modules. All of them give an empty result.
    EXPECT_TRUE(ModuleInformation::getModule("/catalogue/missing.plist").empty());
    EXPECT_TRUE(load("not a property list").empty());
    EXPECT_TRUE(load("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>").empty());
    EXPECT_TRUE(load(plist("")).empty());
    // A stray string or integer sits beside a valid element at the module, feature and category
    // levels; skipping it must not drop its sibling.
    auto modules = load(plist("<key>x</key><string>not a module</string><key>y</key>" +
                              module(0, "<string>not a feature</string>" +
                                            feature(1, "", "<integer>3</integer>" +
                                                               category(0, "Common")))));
    ASSERT_EQ(modules.size(), 1u);
    ASSERT_EQ(modules[0]->featureInfo.size(), 1u);
    EXPECT_EQ(modules[0]->featureInfo[0]->categoryInfo.size(), 1u);
}

TEST_F(ModuleCatalogueTest, UpdateModuleURLReplacesEveryMarker) {
    EXPECT_EQ(ModuleInformation::updateModuleURL("file://~/a/file://~/b"),
              "file:///Users/alice/a/file:///Users/alice/b");
    EXPECT_EQ(ModuleInformation::updateModuleURL("~/Library"), "~/Library");
    EXPECT_EQ(ModuleInformation::updateModuleURL("file://~"), "file://~");
}

TEST_F(ModuleCatalogueTest, TreeIsFreedWhenDropped) {
    std::weak_ptr<CategoryInformation> weak;
    {
        auto modules = load(plist("<key>m</key>" +
                                  module(0, feature(0, "LaregeAndOldFiles", category(0, "Common")))));
        // The watched category sits at the deepest level and links up to its feature. Had that
        // link owned the feature, the two would keep each other alive and weak would not expire
        // after the block.
        weak = (*modules[0]->featureInfo[0]->categoryInfo[0]->childrenCateogry)[0];
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
}
