// The duplicate finder's records, settings and stop, folder digests, kinds of a file and the
// update of a tree after a clean.
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "Platform/Foundation/ContentRead.h"
#include "Tessaly/Extension/StringExtension.h"
#include "Tessaly/Units/FileHashUnit.h"
#include "tests/Tessaly/Scan/Duplicate/DuplicateTree.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"
#include "tests/support/FaultFileManager.h"

namespace duptest {
namespace {

using tessaly::DeleteStatus;
using tessaly::FilesKind;

// Holds the set-up shared by the tests here. The kind titles, the size limit and the platform
// hooks are set through static or free functions rather than on an object, so a value left behind
// by one test would still be there for the next.
class DuplicateServiceTest : public scantest::ScanFixture {
  protected:
    void SetUp() override {
        ScanFixture::SetUp();
        Service::setChildrenCateogryDict(kindTitles());
    }
    // Undoes each global setting a test may have changed, also when an ASSERT has ended the test
    // early. The limit goes back to 512 because RecordsAndSettings expects that value before it
    // sets one. The base fixture is torn down last, mirroring SetUp, where it came first.
    void TearDown() override {
        platform::setContentTypeTreeProvider(nullptr);
        platform::setContentReadFault(nullptr);
        Service::setChildrenCateogryDict({});
        Service::setLimitSize(512);
        ScanFixture::TearDown();
    }
    std::string md5(const std::string& text) { return tessaly::StringExtension::md5(text); }
};

TEST_F(DuplicateServiceTest, RecordsAndSettings) {
    // Kind raw values run from 0 to 6, so 6 is the last that converts and 7 gives an empty
    // optional instead of an undefined enumerator.
    EXPECT_EQ(tessaly::fromRawValue<Kind>(6), Kind::Archive);
    EXPECT_EQ(tessaly::fromRawValue<Kind>(7), std::nullopt);
    Service::DuplicateInfo info(3, 700000, URL::fileURLWithPath("/x", true), false);
    EXPECT_TRUE(info.sizeList.empty());

    EXPECT_EQ(Service::limitSize(), 512);
    // The smallest value whose product with 1024 no longer fits in Int64: max / 1024 is 2^53 - 1,
    // and one more times 1024 is 2^63. A refused value returns false and, as the check after the
    // negative one shows, leaves the old limit standing.
    EXPECT_FALSE(Service::setLimitSize(std::numeric_limits<Int64>::max() / 1024 + 1));
    EXPECT_FALSE(Service::setLimitSize(-1));
    EXPECT_EQ(Service::limitSize(), 512);
    EXPECT_TRUE(Service::setLimitSize(1));
    EXPECT_EQ(Service::limitSize(), 1);
}

// Stopping must answer the caller even when nothing is running, or code waiting for the callback
// would wait for ever. The callback comes exactly once, on the main thread, with the same feature
// and a total of 0.
TEST_F(DuplicateServiceTest, StopWithoutAScanStillReports) {
    auto f = feature(7);
    scantest::Recorder r(mainThread_);
    Service::stopDuplicate(f, r.onFeatureDone());
    EXPECT_EQ(r.doneCalls, 1);
    EXPECT_TRUE(r.allOnMain);
    EXPECT_EQ(r.doneFeature, f);
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(SuperScanService::scanStatus(7), 1);
    // Compares the whole log, so an extra line fails as well, and the text must match the service
    // letter for letter.
    EXPECT_EQ(logLines(), std::vector<std::string>{"DuplicateScanService stopDuplicate Supend"});
}

// A folder's digest is the digests of its files strung together, including files inside
// sub-folders and inside the package Tool.app. Hidden files, empty folders, links and pipes add
// nothing to the digest, the total or the two collections.
TEST_F(DuplicateServiceTest, FolderDigestJoinsFileDigestsInNameOrder) {
    const std::string d = home() + "/D";
    writeFile(d + "/b", "bee");
    writeFile(d + "/a", "ay");
    writeFile(d + "/sub/c", "sea");
    writeFile(d + "/Tool.app/Contents/bin", "tool");
    writeFile(d + "/.DS_Store", "view settings");
    mkdir(d + "/empty");
    symlink(d + "/link", d + "/a");
    // Opening a pipe for reading blocks until something writes to it, so a walk that tried to read
    // this one would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo(host(d + "/pipe").c_str(), 0600), 0);

    auto [digest, files, total, sized] = Service::getMD5FromFolderPath(URL::fileURLWithPath(d));
    // Tool.app comes before a and b because capitals sort ahead of small letters here; sub/c comes
    // last, placed by its folder's name. The sizes add up to 4 + 2 + 3 + 3 = 12, without the text
    // in .DS_Store.
    EXPECT_EQ(digest, md5("tool") + md5("ay") + md5("bee") + md5("sea"));
    EXPECT_EQ(total, 4 + 2 + 3 + 3);
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(sized.size(), 4u);
    EXPECT_TRUE(sized.count(URL::fileURLWithPath(d + "/sub/c")));

    // Names and dates do not count, places in the order do.
    writeFile(home() + "/E/x", "ay");
    writeFile(home() + "/E/y", "bee");
    writeFile(home() + "/F/x", "bee");
    writeFile(home() + "/F/y", "ay");
    writeFile(home() + "/G/p", "ay");
    writeFile(home() + "/G/q", "bee");
    auto digestOf = [](const std::string& p) {
        return std::get<0>(Service::getMD5FromFolderPath(URL::fileURLWithPath(p)));
    };
    EXPECT_EQ(digestOf(home() + "/E"), digestOf(home() + "/G"));
    // E joins the digests as ay, bee and F as bee, ay: the same two parts, yet a different string.
    EXPECT_NE(digestOf(home() + "/E"), digestOf(home() + "/F"));
}

// The result is all or nothing. A digest built from the readable part of a folder could equal that
// of a folder with other contents, and the two would pass for duplicates. So one unreadable file
// or one hidden sub-folder empties all four results, even with a readable file beside it. A lone
// hidden file gives the same result because nothing is left to digest.
TEST_F(DuplicateServiceTest, FoldersThatCannotBeComparedHaveNoDigest) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> make;
    };
    const std::vector<Case> cases = {
        {"missing", [](const std::string&) {}},
        {"only empty folders", [this](const std::string& p) { mkdir(p + "/x/y"); }},
        {"only hidden files", [this](const std::string& p) { writeFile(p + "/.h", "h"); }},
        {"a hidden folder beside files",
         [this](const std::string& p) {
             writeFile(p + "/a", "a");
             writeFile(p + "/.git/HEAD", "ref");
         }},
        {"an unreadable file beside readable ones",
         [this](const std::string& p) {
             writeFile(p + "/a", "a");
             writeFile(p + "/locked", "secret");
         }},
    };
    // The hook returns an errno for the path being read, and 0 lets the read go on. It matches by
    // suffix, so of the table's cases it touches just the one that writes a file called locked.
    platform::setContentReadFault(
        [](const std::string& p) { return p.ends_with("/locked") ? EACCES : 0; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = home() + "/" + c.name;
        c.make(folder);
        auto [digest, files, total, sized] =
            Service::getMD5FromFolderPath(URL::fileURLWithPath(folder));
        EXPECT_EQ(digest, "");
        EXPECT_TRUE(files.empty());
        EXPECT_EQ(total, 0);
        EXPECT_TRUE(sized.empty());
    }
    platform::setContentReadFault(nullptr);
    auto digestOf = [](const std::string& p) {
        return std::get<0>(Service::getMD5FromFolderPath(URL::fileURLWithPath(p)));
    };
    // A sub-folder that cannot be opened hides what it holds.
    writeFile(home() + "/L/a", "a");
    writeFile(home() + "/L/locked/b", "b");
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    fm->failOpeningFolder(home() + "/L/locked");
    tessaly::setFileManager(fm);
    EXPECT_EQ(digestOf(home() + "/L"), "");
    // The checks before this are EXPECT rather than ASSERT, so a failure still reaches this line.
    // This class's TearDown does not put the file manager back.
    tessaly::setFileManager(nullptr);
    // A stop while the folder is read cuts it short: nothing, not the files read so far.
    writeFile(home() + "/S/a", "a");
    writeFile(home() + "/S/b", "b");
    // Here the hook injects no error: it returns 0 for each path and uses the read of b as the
    // moment to set the stop state. The empty digest therefore comes from the stop and not from a
    // failed read.
    platform::setContentReadFault([](const std::string& p) {
        if (p.ends_with("/S/b")) tessaly::FileHashUnit::shard().setScanState(2);
        return 0;
    });
    EXPECT_EQ(digestOf(home() + "/S"), "");
    // The state lives in the shared hash unit, so it has to be cleared or the stop would outlast
    // this test.
    tessaly::FileHashUnit::shard().setScanState(0);
}

TEST_F(DuplicateServiceTest, KindsOfAFileFromItsTypeTree) {
    setContentTypes({
        {"p.jpg", {"public.jpeg", "public.image", "public.data"}},
        {"m.mp4", {"public.mpeg-4", "public.movie"}},
        {"d.pdf", {"com.adobe.pdf", "public.document"}},
        {"w.docx", {"org.openxmlformats.wordprocessingml.document", "public.zip-archive"}},
        {"z.zip", {"public.zip-archive", "public.archive"}},
        {"i.dmg", {"com.apple.disk-image-udif", "public.disk-image"}},
        {"t.txt", {"public.plain-text", "public.text"}},
        {"UPPER.JPG", {"Public.IMAGE"}},
    });
    // Each file gets kind 0, and its type tree adds the rest. A docx is both a document and a zip,
    // hence 2 and 6. Plain text and disk images fall to 5, while a file with no metadata item gets
    // 0 alone, not 5. Upper-case identifiers match too.
    const std::vector<std::pair<const char*, std::set<Int>>> cases = {
        {"p.jpg", {0, 4}},     {"m.mp4", {0, 3}},     {"d.pdf", {0, 2}},
        {"w.docx", {0, 2, 6}}, {"z.zip", {0, 6}},     {"i.dmg", {0, 5}},
        {"t.txt", {0, 5}},     {"UPPER.JPG", {0, 4}}, {"none", {0}},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        auto entry =
            std::make_shared<FileInformation>(0, 0, 0, name, platform::Image(), 1, platform::Date(),
                                              URL::fileURLWithPath(home() + "/" + name), "", true,
                                              false, std::any(), Entries{}, nullptr, 1, 0, nullptr);
        auto kinds = Service::sortFile(entry);
        EXPECT_EQ(std::set<Int>(kinds.begin(), kinds.end()), want);
        // The set above hides repeats: a result of 0, 4, 4 would pass that check, and only the
        // count shows that a kind was listed twice.
        EXPECT_EQ(kinds.size(), want.size());
    }
}

// --- after a clean ---

struct M {
    std::string name;
    Int state;
    Int64 size;
    // Rows leave the status and error out for members no removal was tried on. The tables fill
    // these fields by position, so their order matters.
    Int status = 0;
    std::string error = "";
    Int fileKind = tessaly::rawValue(FilesKind::File);
};
struct G {
    // 1 is a fully selected group, -1 a partly selected one and 0 one with nothing selected.
    Int state;
    std::vector<M> members;
    Int fileKind = tessaly::rawValue(FilesKind::File);
};

class SortCategoryTest : public DuplicateServiceTest {
  protected:
    // Builds category, groups and members linked both ways. The ids 99 and 42 and the title
    // "group" are deliberately unlike what a sorted tree holds, so the later checks on numbering
    // and titles cannot pass on an untouched tree.
    std::shared_ptr<CategoryInformation> build(const std::vector<G>& groups) {
        f_ = feature(7);
        auto c = addDuplicateCategory(f_);
        for (const auto& g : groups) {
            auto ge = std::make_shared<FileInformation>(
                g.state, 99, 0, "group", platform::Image(), 0, platform::Date(),
                URL::fileURLWithPath(""), "", true, false, std::any(), Entries{}, c, g.fileKind, 0,
                nullptr);
            for (const auto& m : g.members) {
                auto me = std::make_shared<FileInformation>(
                    m.state, 42, 42, m.name, platform::Image(), m.size, platform::Date(),
                    URL::fileURLWithPath(home() + "/" + m.name), "", true, false, std::any(),
                    Entries{}, c, m.fileKind, 0, ge);
                me->deleteStatus = m.status;
                me->deleteErrorDesc = m.error;
                ge->childrens.push_back(me);
                // Only the group's size is summed here. The category's stays 0, so the total
                // checked after a sort has to come from sortCategory.
                ge->size += m.size;
            }
            c->childrens.push_back(ge);
        }
        return c;
    }
    std::shared_ptr<FeatureInformation> f_;
};

constexpr Int kFolder = tessaly::rawValue(FilesKind::Folder);
constexpr Int kGone = tessaly::rawValue(DeleteStatus::DeleteSuccess);
constexpr Int kFailed = tessaly::rawValue(DeleteStatus::DeleteError);
// A member still in this state after the clean is reported among the failures and adds nothing to
// the freed size.
constexpr Int kPending = tessaly::rawValue(DeleteStatus::Deleteing);

// sortCategory changes the tree in place and returns the freed size, the failed entries and their
// joined error text. Removed members go, a group left with fewer than two members goes too, and
// what remains is renumbered, retitled and deselected.
TEST_F(SortCategoryTest, PrunesRenumbersAndReportsTheClean) {
    struct Case {
        const char* name;
        std::vector<G> groups;
        std::string left;
        Int64 freed;
        std::vector<std::string> failed;
        // Each failure adds its error and a separator: a comma in a fully selected group, a line
        // break in a partly selected one. An empty error still adds its separator, so T1, an empty
        // error and T2 give "T1,,T2\n".
        std::string text;
    };
    // The last row drops groups 1 and 3 with kept groups between them. Erasing 1 first moves the
    // other from 3 to 2, so removal by stale indexes would take i and j instead. In the folder
    // row, F2 failed and F3 is gone, which leaves F1 alone and ends that group, while G1 and G2
    // still make a pair.
    const std::vector<Case> cases = {
        {"a fully selected group all removed",
         {{1, {{"a", 1, 10, kGone}, {"b", 1, 10, kGone}, {"c", 1, 10, kGone}}}},
         "",
         30,
         {},
         ""},
        {"a fully selected group keeps only what failed",
         {{1, {{"a", 1, 10, kGone}, {"b", 1, 10, kFailed, "T"}, {"c", 1, 10, kFailed, "U"}}}},
         "[b:10 c:10]",
         10,
         {"b", "c"},
         "T,U,"},
        {"a fully selected group left with one copy is no group",
         {{1, {{"a", 1, 10, kGone}, {"b", 1, 10, kGone}, {"c", 1, 10, kFailed, "T"}}}},
         "",
         20,
         {"c"},
         "T,"},
        {"members of a fully selected group count whatever their own box",
         {{1, {{"a", 0, 10, kGone}, {"b", 0, 10, kPending}}}},
         "",
         10,
         {"b"},
         ","},
        {"a partly selected group loses its removed member",
         {{-1, {{"a", 1, 10, kGone}, {"b", 0, 10}, {"c", 0, 10}}}},
         "[b:10 c:10]",
         10,
         {},
         ""},
        {"a partly selected pair left with one is no group",
         {{-1, {{"a", 1, 10, kGone}, {"b", 0, 10}}}},
         "",
         10,
         {},
         ""},
        {"a partly selected failure stays",
         {{-1, {{"a", 1, 10, kFailed, "T"}, {"b", 0, 10}}}},
         "[a:10 b:10]",
         0,
         {"a"},
         "T\n"},
        {"separators follow the group's selection, in order",
         {{1, {{"a", 1, 5, kFailed, "T1"}, {"b", 1, 5, kFailed}}},
          {-1, {{"c", 1, 7, kFailed, "T2"}, {"d", 0, 7}}}},
         "[a:5 b:5] [c:7 d:7]",
         0,
         {"a", "b", "c"},
         "T1,,T2\n"},
        {"a folder whose removal failed may be partly gone: it leaves its group",
         {{-1,
           {{"F1", 0, 10, 0, "", kFolder},
            {"F2", 1, 10, kFailed, "T", kFolder},
            {"F3", 1, 10, kGone, "", kFolder}},
           kFolder},
          {-1,
           {{"G1", 0, 4, 0, "", kFolder},
            {"G2", 0, 4, 0, "", kFolder},
            {"G3", 1, 4, kFailed, "U", kFolder}},
           kFolder}},
         "[G1:4 G2:4]",
         10,
         {"F2", "G3"},
         "T\nU\n"},
        {"nothing selected",
         {{0, {{"a", 0, 3}, {"b", 0, 3}}}, {0, {{"c", 0, 4}, {"d", 0, 4}}}},
         "[a:3 b:3] [c:4 d:4]",
         0,
         {},
         ""},
        {"groups 1 and 3 of 5 removed",
         {{0, {{"a", 0, 1}, {"b", 0, 1}}},
          {1, {{"c", 1, 2, kGone}, {"d", 1, 2, kGone}}},
          {0, {{"e", 0, 3}, {"f", 0, 3}}},
          {-1, {{"g", 1, 4, kGone}, {"h", 0, 4}}},
          {0, {{"i", 0, 5}, {"j", 0, 5}}}},
         "[a:1 b:1] [e:3 f:3] [i:5 j:5]",
         8,
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto category = build(c.groups);
        auto [freed, failed, text] = Service::sortCategory(category);
        EXPECT_EQ(render(category->childrens), c.left);
        EXPECT_EQ(freed, c.freed);
        std::vector<std::string> failedNames;
        for (const auto& e : failed) failedNames.push_back(e->title);
        EXPECT_EQ(failedNames, c.failed);
        EXPECT_EQ(text, c.text);
        Int64 total = 0;
        for (size_t i = 0; i < category->childrens.size(); ++i) {
            const auto& g = category->childrens[i];
            EXPECT_EQ(g->finderID(), static_cast<Int>(i));
            EXPECT_EQ(g->title, g->childrens.front()->title);  // the first member left
            // Selection is cleared even where a removal failed, as with member a in "a partly
            // selected failure stays", which went in with state 1.
            EXPECT_EQ(g->state, 0);
            Int64 sum = 0;
            for (size_t j = 0; j < g->childrens.size(); ++j) {
                EXPECT_EQ(g->childrens[j]->finderID(), static_cast<Int>(j));
                EXPECT_EQ(g->childrens[j]->parentFinderID, static_cast<Int>(i));
                EXPECT_EQ(g->childrens[j]->state, 0);
                sum += g->childrens[j]->size;
            }
            // A group must be summed again after pruning: the one that keeps b and c starts at 30
            // and ends at 20.
            EXPECT_EQ(g->size, sum);
            total += sum;
        }
        EXPECT_EQ(category->size, total);
    }
}

// The picture group is filed under File and Picture through p1.jpg, as p2.jpg has no type entry.
// The group of packages is marked as a folder group and goes under Folder and Other, not File.
TEST_F(SortCategoryTest, KindCategoriesAreRebuiltAroundTheSameGroups) {
    setContentTypes({{"p1.jpg", {"public.jpeg", "public.image"}}});
    const Int folder = tessaly::rawValue(FilesKind::Folder);
    const Int package = tessaly::rawValue(FilesKind::Package);
    auto category = build({
        {0, {{"p1.jpg", 0, 100}, {"p2.jpg", 0, 100}}},
        {0, {{"q.app", 0, 50, 0, "", package}, {"r.app", 0, 50, 0, "", package}}, folder},
    });
    Service::sortCategory(category);
    ASSERT_TRUE(category->childrenCateogry);
    // One category per title, including kinds that hold no group. This is an ASSERT because the
    // checks below rely on the list.
    ASSERT_EQ(category->childrenCateogry->size(), 7u);
    const auto& pictures = category->childrens[0];
    const auto& bundles = category->childrens[1];
    struct Want {
        Kind kind;
        Entries groups;
    };
    const std::vector<Want> wants = {
        {Kind::File, {pictures}}, {Kind::Folder, {bundles}},   {Kind::Document, {}},
        {Kind::Media, {}},        {Kind::Picture, {pictures}}, {Kind::Other, {bundles}},
        {Kind::Archive, {}},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(tessaly::rawValue(w.kind));
        auto k = kindCategory(*category, w.kind);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->childrens, w.groups);  // the same objects, no copies
        Int64 size = 0;
        for (const auto& g : w.groups) size += g->size;
        EXPECT_EQ(k->size, size);
        EXPECT_EQ(k->parentCategory(), category);
        EXPECT_EQ(k->levelInt, 1);
        EXPECT_EQ(k->title, kindTitles()[tessaly::rawValue(w.kind)]);
    }
    // Each group sits in two kind categories but counts once here: 200 + 100.
    EXPECT_EQ(category->size, 300);
}

// The folder group belongs under Folder and Other. With no title for Other that category is not
// made, the group stays under Folder, and the skipped kind is logged once by its number.
TEST_F(SortCategoryTest, AKindWithoutATitleIsNotFiledAndNothingBreaks) {
    auto titles = kindTitles();
    titles.erase(tessaly::rawValue(Kind::Other));
    Service::setChildrenCateogryDict(titles);
    auto category = build({{0,
                            {{"x", 0, 9, 0, "", tessaly::rawValue(FilesKind::Folder)},
                             {"y", 0, 9, 0, "", tessaly::rawValue(FilesKind::Folder)}},
                            tessaly::rawValue(FilesKind::Folder)}});
    Service::sortCategory(category);
    ASSERT_EQ(category->childrenCateogry->size(), 6u);
    EXPECT_FALSE(kindCategory(*category, Kind::Other));
    EXPECT_EQ(kindCategory(*category, Kind::Folder)->childrens.size(), 1u);
    EXPECT_EQ(logLines(), std::vector<std::string>{"DuplicateScanService no category for kind 5"});
    // A null category yields the empty result instead of being dereferenced.
    EXPECT_EQ(Service::sortCategory(nullptr), Service::SortResult(0, {}, ""));
}

}  // namespace
}  // namespace duptest
