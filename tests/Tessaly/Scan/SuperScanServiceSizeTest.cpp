/*
 * Exercises how the scan base service measures files and folders, builds file records, decides
 * whether an item may be deleted, reads package sizes from mdls and matches text. The tests build
 * small trees below a temporary root and compare exact byte counts, so default size, status table
 * and file manager must be in a known state. The fixture saves and restores these process-wide
 * values around each test. Replacement file managers inject failures or count calls, and the last
 * tests put mounts and links in the way of a measure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TempRoot.h"

using namespace tessaly;
using platform::URL;
using State = SuperScanService::ScanState;

namespace {

// The service takes the kind as a plain Int, so these casts spare the tests repeating them, and
// values outside the enumeration can be passed too.
constexpr Int kFolder = static_cast<Int>(FilesKind::Folder);
constexpr Int kFile = static_cast<Int>(FilesKind::File);
constexpr Int kPackage = static_cast<Int>(FilesKind::Package);

// Asking for these keys fills a record from the item itself. With a key left out, the matching
// field takes its fallback, which a test below checks with an empty list.
const std::vector<platform::URLResourceKey> kAllKeys{
    platform::NSURLIsPackageKey,     platform::NSURLIsDirectoryKey,
    platform::NSURLLocalizedNameKey, platform::NSURLEffectiveIconKey,
    platform::NSURLCreationDateKey,  platform::NSURLLocalizedTypeDescriptionKey};

// The shared values are process-wide: every test starts from the defaults and leaves them so.
class SuperScanServiceSizeTest : public testsupport::TempRootTest {
  protected:
    // Only the default size and the status table are forced to known values. The file manager,
    // image and title are just saved, for tests that replace them.
    void SetUp() override {
        TempRootTest::SetUp();
        savedFileManager_ = tessaly::fileManager();
        savedImage_ = SuperScanService::defaultImage();
        savedTitle_ = SuperScanService::defaultTitle();
        savedSize_ = SuperScanService::defaultSize();
        savedStatus_ = SuperScanService::scanStatus();
        SuperScanService::setDefaultSize(0);
        SuperScanService::setScanStatus(std::map<Int, Int>{});
    }
    // Puts the saved values back before the base class tears down its root. The clock override is
    // cleared here, but the icon provider is not, so a test that sets one has to clear it itself.
    void TearDown() override {
        tessaly::setFileManager(savedFileManager_);
        SuperScanService::setDefaultImage(savedImage_);
        SuperScanService::setDefaultTitle(savedTitle_);
        SuperScanService::setDefaultSize(savedSize_);
        SuperScanService::setScanStatus(savedStatus_);
        platform::setWallClock({});
        TempRootTest::TearDown();
    }

    static URL url(const std::string& path) { return URL::fileURLWithPath(path); }

    // A tree of 1 + 10 + 200 + 5000 bytes below /Users/alice/Tree, with a hidden file, an
    // empty file, empty folders and a package inside it.
    void makeTree() {
        writeFile(home() + "/Tree/a.txt", std::string(1, 'a'));
        writeFile(home() + "/Tree/.hidden", std::string(10, 'h'));
        writeFile(home() + "/Tree/empty", std::string());
        mkdir(home() + "/Tree/Empty/Inner");
        writeFile(home() + "/Tree/Sub/Deep/b.bin", std::string(200, 'b'));
        writeFile(home() + "/Tree/Tool.app/Contents/MacOS/tool", std::string(5000, 't'));
    }

    std::shared_ptr<platform::FileManager> savedFileManager_;
    platform::Image savedImage_;
    std::string savedTitle_;
    Int savedSize_ = 0;
    std::map<Int, Int> savedStatus_;
};

// --- measuring -------------------------------------------------------------------------------

TEST_F(SuperScanServiceSizeTest, MeasuresLogicalBytesBelowTheItem) {
    makeTree();
    // Given a number instead of a string, the helper makes a file of that length. 5 GiB is
    // 5368709120 bytes, more than 32 bits can hold, so a narrowed sum would be noticed.
    writeFile(home() + "/Sparse/big", std::int64_t{5} * 1024 * 1024 * 1024);
    // A symlink's own size is the length of its target text. The target is stored as a host path,
    // which is why the expected values use host(tree).size() and not the logical path.
    symlink(home() + "/Links/toTree", home() + "/Tree");
    writeFile(home() + "/Links/real", std::string(7, 'r'));

    const std::string tree = home() + "/Tree";
    struct Case {
        std::string path;
        Int kind;
        Int64 expected;
    } cases[] = {
        {tree + "/a.txt", kFile, 1},
        {tree + "/empty", kFile, 0},
        {tree + "/Empty", kFolder, 0},  // only empty sub-folders
        {tree, kFolder, 1 + 10 + 200 + 5000},
        {tree + "/Tool.app", kPackage, 5000},  // package contents are descended into
        {tree, 99, 1 + 10 + 200 + 5000},       // any kind but File measures a tree
        {tree, static_cast<Int>(FilesKind::Privacy), 1 + 10 + 200 + 5000},
        {home() + "/Sparse", kFolder, std::int64_t{5} * 1024 * 1024 * 1024},
        // A link in a tree counts its own size, never the tree it points to.
        {home() + "/Links", kFolder, 7 + static_cast<Int64>(host(tree).size())},
        {home() + "/Links/toTree", kFile, static_cast<Int64>(host(tree).size())},
    };
    // Both measures must agree in each case. The status table is empty here, so the stoppable one
    // has no entry for feature 1 that could make it give up.
    for (const auto& c : cases) {
        EXPECT_EQ(SuperScanService::calculateSize(url(c.path), c.kind), c.expected)
            << c.path << " kind " << c.kind;
        EXPECT_EQ(SuperScanService::appCalculateSize(url(c.path), c.kind, 1), c.expected)
            << c.path << " kind " << c.kind;
    }
}

TEST_F(SuperScanServiceSizeTest, ItemsWithoutASizeCountTheDefaultSize) {
    writeFile(home() + "/F/file", std::string(100, 'x'));
    mkdir(home() + "/F/Sub");
    const std::string missing = home() + "/nothing-here";
    // Running with 0 and 5 separates "counts nothing" from "counts the default". The empty folder
    // Sub has no size of its own, so the tree gives 100 and then 105.
    for (Int fallback : {Int{0}, Int{5}}) {
        SuperScanService::setDefaultSize(fallback);
        EXPECT_EQ(SuperScanService::calculateSize(url(home() + "/F"), kFolder), 100 + fallback);
        // A folder measured as a single item reports no size.
        EXPECT_EQ(SuperScanService::calculateSize(url(home() + "/F"), kFile), fallback);
        // A missing item measured as a single file gives the default size and not 0; the tree
        // measure below behaves differently.
        EXPECT_EQ(SuperScanService::calculateSize(url(missing), kFile), fallback);
        EXPECT_EQ(SuperScanService::appCalculateSize(url(missing), kFile, 1), fallback);
    }
}

TEST_F(SuperScanServiceSizeTest, NoEnumeratorMeasuresZero) {
    makeTree();
    // A default other than 0 is needed here: with 0 the test could not tell a measure that fell
    // back to the default from one that returned zero.
    SuperScanService::setDefaultSize(5);
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    fm->failEnumerator(home() + "/Tree");
    tessaly::setFileManager(fm);
    EXPECT_EQ(SuperScanService::calculateSize(url(home() + "/Tree"), kFolder), 0);
    EXPECT_EQ(SuperScanService::appCalculateSize(url(home() + "/Tree"), kFolder, 1), 0);
    // A missing folder and a file measured as a tree give no enumerator either.
    EXPECT_EQ(SuperScanService::calculateSize(url(home() + "/missing"), kFolder), 0);
    // The kind alone selects the tree walk. A plain file passed as a package is therefore walked,
    // gives no enumerator and counts 0, although it holds one byte.
    EXPECT_EQ(SuperScanService::calculateSize(url(home() + "/Tree/a.txt"), kPackage), 0);
}

TEST_F(SuperScanServiceSizeTest, AnUnreadableFolderIsPassedOverAndTheRestCounted) {
    makeTree();
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    fm->failOpeningFolder(home() + "/Tree/Sub");
    tessaly::setFileManager(fm);
    // Only the 200 bytes below Sub are lost: 5211 - 200 = 5011. One unreadable folder does not
    // void the sum for the rest.
    EXPECT_EQ(SuperScanService::calculateSize(url(home() + "/Tree"), kFolder), 1 + 10 + 5000);
    // A single enumerator call shows that the walk carries on past the folder instead of starting
    // again.
    EXPECT_EQ(fm->calls(testsupport::FaultFileManager::Call::enumerator), 1);
}

TEST_F(SuperScanServiceSizeTest, StoppableMeasureGivesUpOnlyOnSuspend) {
    makeTree();
    const URL tree = url(home() + "/Tree");
    const URL file = url(home() + "/Tree/Sub/Deep/b.bin");
    const Int64 full = 1 + 10 + 200 + 5000;
    struct Case {
        std::optional<Int> entry;
        Int64 folder;
    } cases[] = {
        {std::nullopt, full},
        {SuperScanService::rawValue(State::start), full},
        {SuperScanService::rawValue(State::end), full},
        {SuperScanService::rawValue(State::suspend), 0},
        {7, full},  // not a state at all
    };
    for (const auto& c : cases) {
        // Emptying the table first makes the nullopt case a true "no entry" instead of a leftover
        // from the previous case.
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        if (c.entry) SuperScanService::setScanStatus(4, *c.entry);
        // Suspend is the one entry that turns the result into 0. A missing entry, start, end and
        // the unknown value 7 let the walk finish with 5211.
        EXPECT_EQ(SuperScanService::appCalculateSize(tree, kFolder, 4), c.folder);
        // For a single file the status is not consulted, so its 200 bytes are returned even while
        // feature 4 is suspended.
        EXPECT_EQ(SuperScanService::appCalculateSize(file, kFile, 4), 200);  // never tested
        // Another feature's stop does not matter, nor does the plain measure look.
        EXPECT_EQ(SuperScanService::appCalculateSize(tree, kFolder, 5), full);
        EXPECT_EQ(SuperScanService::calculateSize(tree, kFolder), full);
    }
}

// --- records ---------------------------------------------------------------------------------

TEST_F(SuperScanServiceSizeTest, RecordOfAFolderPackageAndFile) {
    makeTree();
    platform::setUserName("");  // the process's own login, which owns the tree
    struct Case {
        std::string path;
        Int kind;
        Int64 size;
        std::string title;  // an application is shown without its extension
    } cases[] = {
        {home() + "/Tree", kFolder, 1 + 10 + 200 + 5000, "Tree"},
        {home() + "/Tree/Tool.app", kPackage, 5000, "Tool"},
        {home() + "/Tree/Sub/Deep/b.bin", kFile, 200, "b.bin"},
        {home() + "/Tree/empty", kFile, 0, "empty"},
    };
    // A record made without a category stands alone: finder ID and parent ID are 0 and both parent
    // links are empty. A folder's size is measured, but its contents are not added as children.
    for (const auto& c : cases) {
        auto record = SuperScanService::getFileInformationFromUrl(url(c.path), kAllKeys);
        ASSERT_TRUE(record) << c.path;
        EXPECT_EQ(record->fileKind, c.kind) << c.path;
        EXPECT_EQ(record->size, c.size) << c.path;
        EXPECT_EQ(record->url, url(c.path));
        EXPECT_EQ(record->title, c.title);
        EXPECT_FALSE(record->icon.isEmpty());
        EXPECT_TRUE(record->canDelete);
        EXPECT_EQ(record->state, 0);
        EXPECT_EQ(record->finderID(), 0);
        EXPECT_EQ(record->parentFinderID, 0);
        EXPECT_FALSE(record->parentCategoryInfo());
        EXPECT_FALSE(record->parentFileInfo());
        EXPECT_FALSE(record->removeCategory);
        EXPECT_FALSE(record->attachInformation.has_value());
        EXPECT_TRUE(record->childrens.empty());
        EXPECT_EQ(record->levelInt, 0);
    }
}

TEST_F(SuperScanServiceSizeTest, RecordValuesWhoseKeysWereNotAskedForTakeTheirFallbacks) {
    makeTree();
    // A fixed clock makes the date fallback testable: without a creation date key, the record
    // takes the current time from this clock.
    const platform::Date fixed(1700000000.0);
    platform::setWallClock([fixed] { return fixed; });
    SuperScanService::setDefaultTitle("Untitled");
    SuperScanService::setDefaultImage(platform::Image::withName("Fallback"));
    // The default size has to differ from 0 and from the tree's 5211 bytes to show which path was
    // taken.
    SuperScanService::setDefaultSize(5);

    // Without the kind keys a folder is a file, measured as a single item.
    auto record = SuperScanService::getFileInformationFromUrl(url(home() + "/Tree"), {});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->fileKind, kFile);
    EXPECT_EQ(record->size, 5);
    EXPECT_EQ(record->title, "Untitled");
    EXPECT_EQ(record->icon, platform::Image::withName("Fallback"));
    EXPECT_EQ(record->date, fixed);

    // An icon provider that gives none also falls back.
    platform::setIconProvider([](const URL&, bool, bool) { return std::nullopt; });
    record = SuperScanService::getFileInformationFromUrl(url(home() + "/Tree/a.txt"), kAllKeys);
    // Cleared before the assertions, because a failed ASSERT would leave the test early and
    // TearDown does not reset the provider.
    platform::setIconProvider({});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->icon, platform::Image::withName("Fallback"));
    EXPECT_EQ(record->title, "a.txt");
}

TEST_F(SuperScanServiceSizeTest, AGivenSizeIsTakenAsItIsAndAMissingItemGivesNoRecord) {
    makeTree();
    // No fault is set up; this manager serves only to count enumerator calls.
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    tessaly::setFileManager(fm);
    // A given size replaces the measure and is not checked or clamped, so even -3 arrives
    // unchanged. The kind is still read from the item.
    auto record =
        SuperScanService::getFileInformationFromUrl(url(home() + "/Tree"), kAllKeys, Int64{-3});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size, -3);
    EXPECT_EQ(record->fileKind, kFolder);
    EXPECT_EQ(fm->calls(testsupport::FaultFileManager::Call::enumerator), 0);  // not measured

    // An item that does not exist gives an empty pointer and not a record with fallback values, so
    // callers have to test the result. The variant with a category does the same.
    EXPECT_FALSE(SuperScanService::getFileInformationFromUrl(url(home() + "/gone"), kAllKeys));
    auto category = std::make_shared<CategoryInformation>(
        0, 5, "C", platform::Image(), 0, "", 1, std::vector<URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, nullptr, std::any(), 0, false);
    EXPECT_FALSE(
        SuperScanService::getFileInformationFromUrl(url(home() + "/gone"), kAllKeys, category));
}

TEST_F(SuperScanServiceSizeTest, CategoryRecordIsNumberedAfterTheCategorysEntriesAndNotAdded) {
    makeTree();
    std::vector<std::shared_ptr<FileInformation>> three;
    for (Int i = 0; i < 3; ++i)
        three.push_back(
            SuperScanService::getFileInformationFromUrl(url(home() + "/Tree/a.txt"), kAllKeys));
    auto category = std::make_shared<CategoryInformation>(1, 5, "C", platform::Image(), 0, "", 1,
                                                          std::vector<URL>{}, three, nullptr,
                                                          std::any(), 0, false);
    // The new record takes the next free position as its ID, 3 after entries 0 to 2, and the
    // category's 5 as its parent ID. Its 200 bytes come from the file deep below Sub.
    auto record =
        SuperScanService::getFileInformationFromUrl(url(home() + "/Tree/Sub"), kAllKeys, category);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->finderID(), 3);
    EXPECT_EQ(record->parentFinderID, 5);
    EXPECT_EQ(record->parentCategoryInfo(), category);
    EXPECT_EQ(record->state, 0);
    EXPECT_EQ(record->size, 200);
    // The category still has three entries: adding the record is left to the caller, and until
    // then the next position remains 3.
    EXPECT_EQ(category->childrens.size(), 3u);
}

// --- the deletable rule ----------------------------------------------------------------------

TEST_F(SuperScanServiceSizeTest, DeletableRuleTable) {
    // Giving files to other accounts with chown needs root, and so does the later part, where the
    // process's own login must own "mine".
    TEMPROOT_REQUIRE_ROOT();
    const std::string dir = home() + "/Del";
    writeFile(dir + "/mine", "x");
    writeFile(dir + "/theirs", "x");
    chown(dir + "/theirs", testsupport::kNobodyUID, testsupport::kNogroupGID);
    writeFile(dir + "/noAccount", "x");
    chown(dir + "/noAccount", 54321);  // a uid with no account: no owner name
    writeFile(dir + "/refused", "x");
    // A sticky folder of another account holding that account's file.
    writeFile(dir + "/Sticky/their", "x");
    chown(dir + "/Sticky/their", testsupport::kNobodyUID);
    chown(dir + "/Sticky", testsupport::kNobodyUID);
    // The sticky bit in 01777 lets everybody create files here, but removing one takes the owner
    // of the file or of the folder, or root. Alice is none of these for "their".
    chmod(dir + "/Sticky", 01777);
    writeFile(dir + "/Sticky/stickyMine", "x");  // root's own, but the login is alice
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    // Makes the file manager itself refuse this path, so that the refusal can be tested apart from
    // ownership.
    fm->setNotDeletable(dir + "/refused");
    tessaly::setFileManager(fm);

    // Each row expects false, because the rule is judged for the login name alice and not for the
    // root process running the test. A missing item and an empty path are not deletable either.
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
        {dir + "/mine", false},  // owned by root, the login name is alice
        // Root's folder: alice may not unlink in it, whatever this process (root) may do.
        {dir + "/theirs", false},
        {dir + "/noAccount", false},
        {dir + "/refused", false},
        {dir + "/Sticky/their", false},
        {dir + "/missing", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SuperScanService::canDeleteItem(c.path), c.expected) << c.path;

    // The login name that owns the item.
    platform::setUserName("");
    EXPECT_TRUE(SuperScanService::canDeleteItem(dir + "/mine"));
    EXPECT_TRUE(SuperScanService::canDeleteItem(dir + "/Sticky/stickyMine"));
    EXPECT_TRUE(SuperScanService::canDeleteItem(dir + "/noAccount"));  // no owner name
    // Being root is not enough: the owner's name differs from the login name, so the item stays
    // refused. "noAccount" passes above because there is no owner name to compare.
    EXPECT_FALSE(SuperScanService::canDeleteItem(dir + "/theirs"));
    EXPECT_FALSE(SuperScanService::canDeleteItem(dir + "/refused"));
    // The record's canDelete flag must follow the same rule as the direct call, shown with one
    // allowed and two refused items.
    auto record = SuperScanService::getFileInformationFromUrl(url(dir + "/mine"), kAllKeys);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->canDelete);
    record = SuperScanService::getFileInformationFromUrl(url(dir + "/theirs"), kAllKeys);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->canDelete);
    record = SuperScanService::getFileInformationFromUrl(url(dir + "/refused"), kAllKeys);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->canDelete);
}

// --- package size from mdls ------------------------------------------------------------------

TEST_F(SuperScanServiceSizeTest, PackageSizeFromMdlsOutput) {
    const std::string app = "/Applications/Tool.app";
    mkdir(app);
    // The logical size wins even when the physical line comes first: 1234, not 4096. A logical
    // line with (null) gives 0 and does not fall through to the physical size. Repeated lines
    // count once, so 77 stays 77, and a number too big for 64 bits is capped at the maximum.
    struct Case {
        const char* name;
        std::string output;
        Int64 expected;
    } cases[] = {
        {"logical before physical",
         "kMDItemContentType             = \"com.apple.application-bundle\"\n"
         "kMDItemFSName                  = \"Tool.app\"\n"
         "kMDItemPhysicalSize            = 4096\n"
         "kMDItemFSSize                  = 1234\n"
         "kMDItemLogicalSize             = 1234\n",
         1234},
        {"only physical", "kMDItemFSName = \"Tool.app\"\nkMDItemPhysicalSize = 4096\n", 4096},
        {"null logical", "kMDItemFSSize = (null)\nkMDItemPhysicalSize = 4096\n", 0},
        {"repeated lines", "kMDItemFSSize = 77\nkMDItemFSSize = 77\n", 77},
        {"no size line", "kMDItemFSName = \"Tool.app\"\n", 0},
        {"empty", "", 0},
        {"not UTF-8", "kMDItemFSSize = 12\xff\n", 0},
        {"too large", "kMDItemFSSize = 99999999999999999999999\n",
         std::numeric_limits<Int64>::max()},
    };
    for (const auto& c : cases) {
        writeFile("/fixture.txt", c.output);
        // Answers only for the package's logical path.
        writeTool("/usr/bin/mdls",
                  "[ \"$1\" = \"" + app + "\" ] && cat '" + host("/fixture.txt") + "'\nexit 1\n");
        EXPECT_EQ(SuperScanService::getPackageSizeFromTerminal(url(app)), c.expected) << c.name;
    }
    // For another path the tool prints nothing, which reads as size 0, as does an empty URL.
    EXPECT_EQ(SuperScanService::getPackageSizeFromTerminal(url("/Applications/Other.app")), 0);
    EXPECT_EQ(SuperScanService::getPackageSizeFromTerminal(URL::emptyPath()), 0);
    // With the tool gone it cannot be started at all, and the result is again 0.
    root().remove("/usr/bin/mdls");
    EXPECT_EQ(SuperScanService::getPackageSizeFromTerminal(url(app)), 0);
}

// --- text matches and the empty filter -------------------------------------------------------

TEST_F(SuperScanServiceSizeTest, RegexGetSubFindsEveryMatchAfterCharactersOutsideTheBMP) {
    // Each emoji is two UTF-16 units: a range counted in characters would stop short of the
    // last run.
    const std::string text =
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 xABBy \xF0\x9F\x98\x80 abbb";
    // "ABB" is found by a lower-case pattern, so matching ignores case, and the matched text keeps
    // its own case.
    EXPECT_EQ(SuperScanService::regexGetSub("ab+", text),
              (std::vector<std::string>{"ABB", "abbb"}));
    // The whole match is returned, not the capture group: "ab" and not "b".
    EXPECT_EQ(SuperScanService::regexGetSub("a(b+)", "xab"), (std::vector<std::string>{"ab"}));
    EXPECT_TRUE(SuperScanService::regexGetSub("ab+", "none here").empty());
    // The unclosed bracket makes the pattern invalid, which gives an empty list instead of an
    // error.
    EXPECT_TRUE(SuperScanService::regexGetSub("(ab", "ab").empty());
}

TEST_F(SuperScanServiceSizeTest, LargeAndOldFilterIsAlwaysEmpty) {
    auto category = std::make_shared<CategoryInformation>(
        0, 1, "C", platform::Image(), 0, "", 1, std::vector<URL>{},
        std::vector<std::shared_ptr<FileInformation>>{}, nullptr, std::any(), 0, false);
    // Neither an empty list nor the same category passed twice yields a file.
    EXPECT_TRUE(SuperScanService::largeAndOldFileFilterAllFile({}).empty());
    EXPECT_TRUE(SuperScanService::largeAndOldFileFilterAllFile({category, category}).empty());
}

}  // namespace

// A measure never crosses a mount, a bind mount of the same file system included.
TEST_F(SuperScanServiceSizeTest, AMountInsideCountsNothing) {
    // A bind mount needs an existing target, so the empty folder and the empty file are created
    // first. The expected 10 + 20 = 30 leaves out the 1000 bytes reachable through the folder
    // mount and again through the file mount.
    WITH_PRIVATE_MOUNTS({
        writeFile(home() + "/Elsewhere/big", std::string(1000, 'e'));
        writeFile(home() + "/Tree/a", std::string(10, 'a'));
        writeFile(home() + "/Tree/sub/b", std::string(20, 'b'));
        mkdir(home() + "/Tree/sub/mnt");
        writeFile(home() + "/Tree/file-mount", "");
        ASSERT_TRUE(testsupport::bindMount(root(), home() + "/Elsewhere", home() + "/Tree/sub/mnt"));
        ASSERT_TRUE(testsupport::bindMount(root(), home() + "/Elsewhere/big",
                                           home() + "/Tree/file-mount"));
        EXPECT_EQ(SuperScanService::calculateSize(url(home() + "/Tree"), kFolder), 30);
        EXPECT_EQ(SuperScanService::appCalculateSize(url(home() + "/Tree"), kFolder, 1), 30);
    });
}

// A folder the walk listed is measured only while it is still that folder: swapped for a link
// (here to another user's folder) it measures nothing, and a link is never measured through.
TEST_F(SuperScanServiceSizeTest, AListedFolderSwappedForALinkMeasuresNothing) {
    writeFile(home() + "/Secret/s", std::string(700, 's'));
    writeFile(home() + "/Shared/sub/own", std::string(5, 'o'));
    std::optional<URL> listed;
    // The URL is taken from a directory walk and not built from a string, because the test is
    // about an element that a walk has handed out. The option keeps the walk at the top level,
    // where "sub" lies.
    auto walk = platform::FileManager::defaultManager()->enumerator(
        url(home() + "/Shared"), {platform::NSURLIsDirectoryKey},
        platform::skipsSubdirectoryDescendants);
    ASSERT_TRUE(walk);
    while (auto element = walk->nextObject())
        if (walk->lastName() == "sub") listed = *element;
    ASSERT_TRUE(listed);
    // Measuring once before the swap shows that the listed URL works, so the later 0 can only come
    // from the swap.
    EXPECT_EQ(SuperScanService::calculateSize(*listed, kFolder), 5);
    // The original folder is moved aside and still exists under another name; the measure must not
    // follow it there.
    ASSERT_EQ(::rename(host(home() + "/Shared/sub").c_str(),
                       host(home() + "/Shared/sub.old").c_str()),
              0);
    symlink(home() + "/Shared/sub", home() + "/Secret");
    // The result is neither the 700 bytes behind the link nor the 5 bytes of the moved folder.
    EXPECT_EQ(SuperScanService::calculateSize(*listed, kFolder), 0);
    // A URL made afresh from the path gives 0 too, so a link passed as a folder is not walked even
    // without an earlier listing.
    EXPECT_EQ(SuperScanService::calculateSize(url(home() + "/Shared/sub"), kFolder), 0);
}
