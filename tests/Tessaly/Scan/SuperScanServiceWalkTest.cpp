// The walk of one root on the calling thread (getListFromUrl).
#include <gtest/gtest.h>

#include <set>

#include "Platform/Base/Date.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"
#include "tests/support/FaultFileManager.h"

using namespace scantest;
using platform::URLResourceKey;
using State = SuperScanService::ScanState;

namespace {

// Serves as the feature's id and as the default scan id in walk(), so a stop set under it reaches
// a default walk by either key. A test that must tell the two keys apart has to pass a scan id of
// its own.
constexpr Int kFeature = 4;

struct Taken {
    std::string path;
    Int64 size;
};

// Each test builds its files below kRoot, calls walk() one or more times and compares the Result.
// kRoot lies in the fixture's home, so it can only be set after the base SetUp has run.
class WalkTest : public ScanFixture {
  protected:
    void SetUp() override {
        ScanFixture::SetUp();
        kRoot = home() + "/W";
        feature_ = feature(kFeature);
        category_ = category(feature_, {kRoot});
        category_->setFinderID(7);  // other than 0, so parent ids show
    }

    // Byte order of names: .hidden, Pkg.app (Contents, x), a.txt, dir (b.bin, c.bin, sub, d),
    // empty.txt, emptydir.
    void makeTree() {
        // The non-empty files all differ in size, so a wrong total hints at which item was missed
        // or counted twice. The folder dir measures 50 + 0 + 5 = 55, and Pkg.app and Contents both
        // measure 30 because x is all they hold.
        writeFile(kRoot + "/a.txt", std::string(100, 'a'));
        writeFile(kRoot + "/empty.txt", "");
        writeFile(kRoot + "/.hidden", std::string(10, 'h'));
        writeFile(kRoot + "/dir/b.bin", std::string(50, 'b'));
        writeFile(kRoot + "/dir/c.bin", "");
        writeFile(kRoot + "/dir/sub/d", std::string(5, 'd'));
        mkdir(kRoot + "/emptydir");
        writeFile(kRoot + "/Pkg.app/Contents/x", std::string(30, 'x'));
    }

    // calls starts at 0 and info at null, so a completion that never ran can be told from one that
    // delivered nothing. Tests should check calls before they read through info.
    struct Result {
        int calls = 0;
        std::shared_ptr<tessaly::ScanFilesInformation> info;
        SuperScanService::Entries entries;
        std::vector<Taken> progress;
    };

    // Runs one walk and gathers what its two callbacks deliver. The defaults ask for every key the
    // entries need, drop zero-size entries and leave the filter keys empty, in which case the
    // filter sees the keys of the walk itself.
    Result walk(const URL& root, SuperScanService::FilterFunc filter, bool zero = false,
                SuperScanService::ResourceKeys keys = defaultKeys(), Int scanID = kFeature,
                platform::DirectoryEnumerationErrorHandler errorHandle = {},
                platform::NSDirectoryEnumerationOptions options = 0,
                const SuperScanService::ResourceKeys& filterKeys = {}) {
        Result r;
        // Held by a shared pointer that the progress callback copies, so the list stays alive for
        // as long as the callback does, even past the return of this function.
        auto progress = std::make_shared<std::vector<Taken>>();
        SuperScanService::getListFromUrl(
            feature_, root, 1, keys, options, scanID, errorHandle, std::move(filter),
            [progress](const std::string& path, Int64 size) {
                progress->push_back({path, size});
            },
            [&](const std::shared_ptr<tessaly::ScanFilesInformation>& info,
                const SuperScanService::Entries& entries) {
                // Counted rather than flagged, so a second completion shows up as 2. The lambda
                // holds r by reference and therefore has to run before walk() returns.
                ++r.calls;
                r.info = info;
                r.entries = entries;
            },
            category_, zero, filterKeys);
        // Gives the main run loop a turn before the progress list is copied, so reports posted to
        // that loop are part of the result.
        platform::RunLoop::main().runFor(0);
        r.progress = *progress;
        return r;
    }

    static SuperScanService::ResourceKeys defaultKeys() {
        // The directory and package keys are what let the walk tell folders and packages from
        // files; without them every item is treated as a file.
        return {platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
                platform::NSURLIsDirectoryKey, platform::NSURLIsPackageKey};
    }

    static bool takeAll(const platform::URLResourceValues&, platform::DirectoryEnumerator*) {
        return true;
    }

    // Returns the first entry with the title, or null when there is none, which some tests use to
    // show that an item was not taken. Titles are shown names, so Pkg.app is looked up as "Pkg".
    static std::shared_ptr<FileInformation> named(const SuperScanService::Entries& entries,
                                                  const std::string& title) {
        for (auto& e : entries)
            if (e->title == title) return e;
        return nullptr;
    }

    URL rootURL() const { return URL::fileURLWithPath(kRoot); }

    std::string kRoot;
    std::shared_ptr<FeatureInformation> feature_;
    std::shared_ptr<CategoryInformation> category_;
};

}  // namespace

// The zero-size rule decides entries only; totals count every taken item, and a taken folder
// counts with everything below it, so items taken inside it count twice.
TEST_F(WalkTest, CountsEveryTakenItemAndMakesEntriesByTheZeroSizeRule) {
    makeTree();
    struct Case {
        bool zero;
        std::vector<std::string> titles;
    };
    // The two lists differ by exactly the three items of size 0: c.bin, empty.txt and emptydir.
    // Titles are listed in byte order, not in the order of the walk, where Pkg comes before
    // Contents.
    const std::vector<Case> cases = {
        {false, {".hidden", "Contents", "Pkg", "a.txt", "b.bin", "d", "dir", "sub", "x"}},
        {true,
         {".hidden", "Contents", "Pkg", "a.txt", "b.bin", "c.bin", "d", "dir", "empty.txt",
          "emptydir", "sub", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zero);
        Result r = walk(rootURL(), takeAll, c.zero);
        // Fatal on failure, because the next lines read through info, which is null if the
        // completion never ran.
        ASSERT_EQ(r.calls, 1);
        EXPECT_EQ(r.info->url, rootURL());
        // The files are .hidden, x, a.txt, b.bin, c.bin, d and empty.txt. The two empty ones count
        // here in both cases and add nothing to the size below.
        EXPECT_EQ(r.info->fileNumber, 7);
        EXPECT_EQ(r.info->fileSize, 10 + 30 + 100 + 50 + 5);
        EXPECT_EQ(r.info->folderNumber, 5);
        // Pkg.app and Contents give 30 each, dir gives 55 and sub gives 5; emptydir adds 0. The 5
        // bytes of d are thus in the sums of both dir and sub.
        EXPECT_EQ(r.info->folderSize, 30 + 30 + 55 + 5);
        EXPECT_EQ(titles(r.entries), c.titles);
        // Numbered without gaps, in the order the items were taken.
        std::vector<Int> ids = finderIDs(r.entries);
        // Sorting makes this a check for gaps and duplicates alone, whatever order the entries are
        // delivered in. The order of numbering is checked by the next comparison.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, iota(c.titles.size()));
        EXPECT_LT(named(r.entries, "a.txt")->finderID(), named(r.entries, "dir")->finderID());
        // Every taken item is reported, zero sizes too, folders with a trailing "/".
        ASSERT_EQ(r.progress.size(), 12u);
        // Index 1, because .hidden is taken first. The size reported for a folder is the measure
        // of its contents, here the 30 bytes of x.
        EXPECT_EQ(r.progress[1].path, kRoot + "/Pkg.app/");
        EXPECT_EQ(r.progress[1].size, 30);
        // Index 7 follows .hidden, Pkg.app, Contents, x, a.txt, dir and b.bin. It is reported even
        // in the case where c.bin gets no entry.
        EXPECT_EQ(r.progress[7].path, kRoot + "/dir/c.bin");
        EXPECT_EQ(r.progress[7].size, 0);
    }
}

TEST_F(WalkTest, EntriesCarryTheWalkArgumentsAndFallbacksForKeysNotAsked) {
    makeTree();
    SuperScanService::setDefaultTitle("Untitled");
    // Taken before the first walk and again after the second, so the date of an entry from either
    // walk must fall between the two moments.
    platform::Date before = platform::Date::now();
    Result named_ = walk(rootURL(), takeAll);
    Result bare = walk(
        rootURL(), takeAll, false,
        {platform::NSURLFileSizeKey, platform::NSURLIsDirectoryKey, platform::NSURLIsPackageKey});
    platform::Date after = platform::Date::now();

    auto dir = named(named_.entries, "dir");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->fileKind, tessaly::rawValue(tessaly::FilesKind::Folder));
    // The sum of b.bin (50), c.bin (0) and sub/d (5), so the measure reaches into subfolders.
    EXPECT_EQ(dir->size, 55);
    EXPECT_EQ(dir->url, URL::fileURLWithPath(kRoot + "/dir/"));
    // The finder id that SetUp gave the category.
    EXPECT_EQ(dir->parentFinderID, 7);
    EXPECT_EQ(dir->parentCategoryInfo(), category_);
    EXPECT_EQ(dir->state, 1);
    EXPECT_EQ(dir->levelInt, 0);
    EXPECT_TRUE(dir->canDelete);
    EXPECT_FALSE(dir->removeCategory);
    EXPECT_TRUE(dir->childrens.empty());
    EXPECT_EQ(dir->icon, SuperScanService::defaultImage());  // the icon key was not asked
    EXPECT_GE(dir->date, before);  // nor the creation date: the moment of the walk
    EXPECT_LE(dir->date, after);
    // A package is a directory as well, so this shows that the package key takes precedence when
    // the kind is chosen. In the totals it still counts as a folder.
    EXPECT_EQ(named(named_.entries, "Pkg")->fileKind,
              tessaly::rawValue(tessaly::FilesKind::Package));
    EXPECT_EQ(named(named_.entries, "a.txt")->fileKind,
              tessaly::rawValue(tessaly::FilesKind::File));

    // Without the name key every title is the default one.
    ASSERT_EQ(bare.entries.size(), named_.entries.size());
    for (auto& e : bare.entries) EXPECT_EQ(e->title, "Untitled");
}

// A filter given keys of its own sees only those; what it takes still gets every key asked for,
// in the same order and with the same totals as a walk whose filter sees everything.
TEST_F(WalkTest, FilterKeysNarrowWhatTheFilterSeesNotWhatIsTaken) {
    makeTree();
    // isDirectory is optional: an item without the value is refused, not taken for a file. The
    // narrow walk must therefore keep the directory key among its filter keys.
    auto filesOnly = [](const platform::URLResourceValues& v, platform::DirectoryEnumerator*) {
        return v.isDirectory && !*v.isDirectory;
    };
    Result wide = walk(rootURL(), filesOnly);
    int offered = 0, withName = 0;
    Result narrow =
        walk(rootURL(),
             [&](const platform::URLResourceValues& v, platform::DirectoryEnumerator* e) {
                 ++offered;
                 // Name and size are asked for by the walk but are not among the filter keys, so
                 // neither may be present here.
                 if (v.localizedName || v.fileSize) ++withName;
                 EXPECT_TRUE(v.path.has_value());
                 return filesOnly(v, e);
             },
             false, defaultKeys(), kFeature, {}, 0,
             {platform::NSURLPathKey, platform::NSURLIsDirectoryKey});
    // Without this check the next one would also pass if the filter had never been called.
    EXPECT_GT(offered, 0);
    EXPECT_EQ(withName, 0);
    // Must be fatal, since the loop indexes both lists by the length of the first.
    ASSERT_EQ(narrow.entries.size(), wide.entries.size());
    for (size_t i = 0; i < wide.entries.size(); ++i) {
        EXPECT_EQ(narrow.entries[i]->title, wide.entries[i]->title);
        EXPECT_EQ(narrow.entries[i]->size, wide.entries[i]->size);
        EXPECT_EQ(narrow.entries[i]->url, wide.entries[i]->url);
    }
    EXPECT_EQ(narrow.info->fileSize, wide.info->fileSize);
    EXPECT_EQ(narrow.info->fileNumber, wide.info->fileNumber);
    // The filter never saw this size, so it must have been read for the entry after the item was
    // accepted.
    EXPECT_EQ(named(narrow.entries, "a.txt")->size, 100);
}

TEST_F(WalkTest, KindKeysLeftOutMakeFoldersFilesMeasuredAsSingleItems) {
    makeTree();
    // Zero-size entries are kept here, because a folder treated as a file has size 0 and would
    // otherwise leave no entry to look at.
    Result r = walk(rootURL(), takeAll, true,
                    {platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey});
    auto dir = named(r.entries, "dir");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->fileKind, tessaly::rawValue(tessaly::FilesKind::File));
    EXPECT_EQ(dir->size, 0);  // a folder has no size of its own
    EXPECT_EQ(r.info->folderNumber, 0);
    // All 12 items of the tree, its five folders included, since none can be recognised as a
    // folder.
    EXPECT_EQ(r.info->fileNumber, 12);
}

TEST_F(WalkTest, RootThatIsAFileIsOfferedWithoutEnumerator) {
    writeFile(kRoot + "/one.log", std::string(42, 'l'));
    writeFile(kRoot + "/zero.log", "");
    bool sawNull = false;
    // A filter that uses the enumerator has to test it for null first, as a file root has none.
    // This one then refuses the item, which gives the rejected case below.
    auto depthOne = [&](const platform::URLResourceValues&, platform::DirectoryEnumerator* e) {
        sawNull = e == nullptr;
        return e && e->level() == 1;
    };
    Result rejected = walk(URL::fileURLWithPath(kRoot + "/one.log"), depthOne);
    EXPECT_TRUE(sawNull);
    EXPECT_EQ(rejected.calls, 1);
    EXPECT_TRUE(rejected.entries.empty());
    EXPECT_EQ(rejected.info->fileNumber, 0);
    // An item the filter refuses is neither counted nor reported.
    EXPECT_TRUE(rejected.progress.empty());

    Result taken = walk(URL::fileURLWithPath(kRoot + "/one.log"), takeAll);
    ASSERT_EQ(taken.entries.size(), 1u);
    EXPECT_EQ(taken.entries[0]->fileKind, tessaly::rawValue(tessaly::FilesKind::File));
    EXPECT_EQ(taken.entries[0]->size, 42);
    EXPECT_EQ(taken.entries[0]->finderID(), 0);
    EXPECT_EQ(taken.info->fileNumber, 1);
    EXPECT_EQ(taken.info->fileSize, 42);
    ASSERT_EQ(taken.progress.size(), 1u);
    EXPECT_EQ(taken.progress[0].path, kRoot + "/one.log");

    Result empty = walk(URL::fileURLWithPath(kRoot + "/zero.log"), takeAll);
    // The zero-size rule holds for a file root too: no entry, yet the file is counted and reported
    // once.
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(empty.info->fileNumber, 1);
    EXPECT_EQ(empty.progress.size(), 1u);
}

TEST_F(WalkTest, RootsThatGiveNothingStillCompleteOnceWithTheirURL) {
    makeTree();
    auto faults = std::make_shared<testsupport::FaultFileManager>();
    // The folder exists and holds the whole tree, so an empty result for it can only come from the
    // failing enumerator.
    faults->failEnumerator(kRoot);
    const std::vector<std::pair<std::string, URL>> roots = {
        {"missing", URL::fileURLWithPath(home() + "/nothing/", true)},
        {"no enumerator", rootURL()},
        {"empty path", URL::fileURLWithPath("")},
    };
    tessaly::setFileManager(faults);
    for (const auto& [what, url] : roots) {
        SCOPED_TRACE(what);
        Result r = walk(url, takeAll);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.info->url, url);
        EXPECT_TRUE(r.entries.empty());
        // Counts cannot be negative, so a sum of 0 means that both are 0.
        EXPECT_EQ(r.info->fileNumber + r.info->folderNumber, 0);
        EXPECT_EQ(r.info->fileSize + r.info->folderSize, 0);
    }
}

// A stop read under either key ends the walk: what was taken before it is delivered, and
// nothing after it is filtered.
TEST_F(WalkTest, StopDeliversWhatWasTakenBeforeIt) {
    makeTree();
    struct Case {
        const char* what;
        Int scanID;
        Int stopKey;
    };
    // In the second case the feature id 4 is never stopped; only the scan id 9 is, which shows
    // that this key is read on its own.
    for (const Case& c : {Case{"feature id", kFeature, kFeature}, Case{"scan id", 9, 9}}) {
        SCOPED_TRACE(c.what);
        // Clears the stop left by the previous round.
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        int filtered = 0;
        auto stopAtB = [&](const platform::URLResourceValues& v, platform::DirectoryEnumerator*) {
            ++filtered;
            // The stop is set while b.bin is being filtered, and the filter still accepts it, so
            // b.bin itself is taken and the walk ends before c.bin.
            if (v.localizedName == "b.bin")
                SuperScanService::setScanStatus(c.stopKey, State::suspend);
            return true;
        };
        Result r = walk(rootURL(), stopAtB, false, defaultKeys(), c.scanID);
        EXPECT_EQ(r.calls, 1);
        // .hidden, Pkg.app, Contents, x, a.txt, dir and b.bin. None of them is empty, so the same
        // seven also appear as entries and as progress reports.
        EXPECT_EQ(filtered, 7);
        EXPECT_EQ(titles(r.entries), (std::vector<std::string>{".hidden", "Contents", "Pkg",
                                                               "a.txt", "b.bin", "dir", "x"}));
        EXPECT_EQ(r.info->fileNumber, 4);
        EXPECT_EQ(r.progress.size(), 7u);
    }
}

TEST_F(WalkTest, StoppedBeforeItStartsTakesNothingButAFileRoot) {
    makeTree();
    SuperScanService::setScanStatus(kFeature, State::suspend);
    int filtered = 0;
    auto count = [&](const platform::URLResourceValues&, platform::DirectoryEnumerator*) {
        ++filtered;
        return true;
    };
    Result folder = walk(rootURL(), count);
    EXPECT_EQ(folder.calls, 1);
    // The status is read before the first item is offered, so the filter is not called even once.
    EXPECT_EQ(filtered, 0);
    EXPECT_TRUE(folder.entries.empty());
    // A root that is a file is not tested for a stop.
    Result file = walk(URL::fileURLWithPath(kRoot + "/a.txt"), count);
    EXPECT_EQ(file.entries.size(), 1u);
}

TEST_F(WalkTest, ErrorHandlerDecidesWhetherAnUnreadableFolderEndsTheWalk) {
    makeTree();
    auto faults = std::make_shared<testsupport::FaultFileManager>();
    faults->failOpeningFolder(kRoot + "/dir");
    tessaly::setFileManager(faults);
    for (bool goOn : {true, false}) {
        SCOPED_TRACE(goOn);
        std::vector<std::string> reported;
        // Zero-size entries are kept so that empty.txt, which comes after dir in the walk, can
        // show whether the walk went on.
        Result r = walk(rootURL(), takeAll, true, defaultKeys(), kFeature,
                        [&](const URL& url, const platform::Error&) {
                            reported.push_back(url.path());
                            return goOn;
                        });
        EXPECT_EQ(reported, std::vector<std::string>{kRoot + "/dir"});
        EXPECT_EQ(r.calls, 1);
        // Missing in both rounds: going on skips the contents of the unreadable folder but does
        // not recover them.
        EXPECT_EQ(named(r.entries, "b.bin"), nullptr);
        EXPECT_NE(named(r.entries, "dir"), nullptr);  // yielded before it was opened
        EXPECT_EQ(named(r.entries, "empty.txt") != nullptr, goOn);
    }
}

TEST_F(WalkTest, OptionsReachTheEnumerator) {
    makeTree();
    // The first option removes .hidden, the second everything below the top level. The empty items
    // are kept so that the list shows the whole top level.
    Result r = walk(rootURL(), takeAll, true, defaultKeys(), kFeature, {},
                    platform::skipsHiddenFiles | platform::skipsSubdirectoryDescendants);
    EXPECT_EQ(titles(r.entries),
              (std::vector<std::string>{"Pkg", "a.txt", "dir", "empty.txt", "emptydir"}));
    // A folder that is not entered is still measured whole.
    EXPECT_EQ(named(r.entries, "dir")->size, 55);
}

TEST_F(WalkTest, DeletableRuleGoesByFileManagerAndOwner) {
    makeTree();
    auto faults = std::make_shared<testsupport::FaultFileManager>();
    faults->setNotDeletable(kRoot + "/dir");
    tessaly::setFileManager(faults);
    if (testsupport::runningAsRoot()) {
        chown(kRoot + "/a.txt", testsupport::kNobodyUID);
        // Placed beside kRoot, not in it, so the walk of the folder does not meet it and it can
        // serve as a file root later.
        writeFile(home() + "/theirs.log", std::string(3, 't'));
        chown(home() + "/theirs.log", testsupport::kNobodyUID);
    }
    Result r = walk(rootURL(), takeAll);
    EXPECT_FALSE(named(r.entries, "dir")->canDelete);
    // b.bin lies in the folder marked as not deletable, yet stays deletable: the file manager's
    // answer for a folder is not passed on to its contents.
    EXPECT_TRUE(named(r.entries, "b.bin")->canDelete);
    EXPECT_TRUE(named(r.entries, ".hidden")->canDelete);
    if (testsupport::runningAsRoot()) {
        EXPECT_FALSE(named(r.entries, "a.txt")->canDelete);
        Result file = walk(URL::fileURLWithPath(home() + "/theirs.log"), takeAll);
        ASSERT_EQ(file.entries.size(), 1u);
        EXPECT_FALSE(file.entries[0]->canDelete);
    }
}

// With the plain file manager the walk decides the folder part of the rule once per folder;
// every entry must still come out as the item-by-item rule says, across folders, a sticky
// folder of another account, owners without an account and returns from deeper folders.
TEST_F(WalkTest, PlainManagerDeletableRuleAgreesWithTheItemRule) {
    if (!testsupport::runningAsRoot()) GTEST_SKIP() << "needs chown";
    writeFile(kRoot + "/mine", "m");
    writeFile(kRoot + "/theirs", "t");
    chown(kRoot + "/theirs", testsupport::kNobodyUID);
    writeFile(kRoot + "/noAccount", "n");
    // A numeric owner that is meant to have no account, unlike kNobodyUID.
    chown(kRoot + "/noAccount", 54321);
    writeFile(kRoot + "/a/deep/x", "x");
    writeFile(kRoot + "/a/later", "l");  // after returning from a/deep
    // No account: the owner part takes it as the login's own; the folder part still decides.
    writeFile(kRoot + "/a/laterNoAccount", "n");
    chown(kRoot + "/a/laterNoAccount", 54321);
    writeFile(kRoot + "/Sticky/stickyNoAccount", "n");
    chown(kRoot + "/Sticky/stickyNoAccount", 54321);
    // Shares its title with the file directly in kRoot. A lookup by title finds only one of them,
    // but the loop over all entries checks both by path.
    writeFile(kRoot + "/a/deep/theirs", "t");
    chown(kRoot + "/a/deep/theirs", testsupport::kNobodyUID);
    writeFile(kRoot + "/Sticky/their", "t");
    chown(kRoot + "/Sticky/their", testsupport::kNobodyUID);
    writeFile(kRoot + "/Sticky/ours", "o");
    chown(kRoot + "/Sticky", testsupport::kNobodyUID);
    // Everyone may write here, but the sticky bit limits removal of an item to its owner, the
    // folder's owner or the superuser. Write permission on the folder alone is therefore not
    // enough to decide.
    chmod(kRoot + "/Sticky", 01777);
    tessaly::setFileManager(platform::FileManager::defaultManager());

    // Under the process's own login, then under another login that owns nothing and may write
    // in none of the folders.
    for (const char* login : {"", "alice"}) {
        SCOPED_TRACE(login);
        platform::setUserName(login);
        Result r = walk(rootURL(), takeAll);
        // Ten files of one byte and the folders a, a/deep and Sticky. No file is empty, so the
        // zero-size rule drops nothing.
        ASSERT_EQ(r.entries.size(), 13u);
        // canDeleteItem judges each path by itself and serves as the reference. A folder verdict
        // kept too long, say that of a/deep applied to a/later, would show up as a difference
        // here.
        for (const auto& entry : r.entries)
            EXPECT_EQ(entry->canDelete, SuperScanService::canDeleteItem(entry->url.path()))
                << entry->url.path();
        // True in the first round only. The expectations below are fixed values, so an error
        // shared by the walk and canDeleteItem would still be noticed.
        const bool own = *login == '\0';
        EXPECT_EQ(named(r.entries, "mine")->canDelete, own);
        EXPECT_EQ(named(r.entries, "ours")->canDelete, own);
        EXPECT_EQ(named(r.entries, "later")->canDelete, own);
        // The owner part lets it pass under both logins, so the result follows the folder:
        // writable for the process's own login, not for the other.
        EXPECT_EQ(named(r.entries, "noAccount")->canDelete, own);
        EXPECT_EQ(named(r.entries, "laterNoAccount")->canDelete, own);
        // Refused under both logins, although the owner part lets it pass: here the sticky folder
        // of another account decides.
        EXPECT_FALSE(named(r.entries, "stickyNoAccount")->canDelete);
        EXPECT_FALSE(named(r.entries, "theirs")->canDelete);
        EXPECT_FALSE(named(r.entries, "their")->canDelete);
    }
}
