/*
 * Runs PrivacyCleanService::cleanRecentItem on real files under a temporary root: Finder's
 * preferences and the shared file lists. A test writes the files, scans them into a category,
 * ticks rows, cleans, and reads the files back. Some tests change a file between the scan and the
 * clean, to see how rows that no longer match are treated. The fixture records data file writes
 * through a hook and service restarts through a recording killall, so tests can check how often a
 * file was rewritten and what was restarted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "Platform/FileSystem/DataFile.h"
#include "Tessaly/Clean/PrivacyCleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/PermissionStores.h"
#include "tests/support/RecentItemStores.h"
#include "tests/support/TempRoot.h"

namespace {

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::PrivacyCleanService;
using FilePtr = std::shared_ptr<FileInformation>;
using testsupport::ListEntry;
using Strings = std::vector<std::string>;

// The first value is what an item keeps when its clean ends with neither success nor failure, as
// in the unreadable file test.
constexpr Int kRecentDeleting = 1, kRecentDeleteSuccess = 2, kRecentDeleteError = 3;
constexpr const char* kKillallLog = "/killall.log";

// The write hook and the tests share writes_ and failWrites_. A path put in failWrites_ fails from
// then on until it is taken out, so tests add it after writing their own files.
class RecentItemsCleanTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        testsupport::writeRecordingTool(root(), "/usr/bin/killall", kKillallLog);
        // Counts the writes, and fails those of failWrites_.
        platform::setDataWriteFault([this](const std::string& path) {
            // The path is recorded before the outcome is chosen, so a failed write is counted too.
            // A non-zero errno value makes the write fail, and 0 lets it go through.
            std::lock_guard<std::mutex> lock(m_);
            writes_.push_back(path);
            return failWrites_.count(path) ? ENOSPC : 0;
        });
    }
    void TearDown() override {
        // The hook holds a pointer to this fixture, so it must be gone before the fixture is
        // destroyed.
        platform::setDataWriteFault(nullptr);
        TempRootTest::TearDown();
    }

    // Reads the files as they are at this moment, so they must be written first. Scanning again
    // gives fresh rows with no ticks or statuses from an earlier clean.
    std::shared_ptr<CategoryInformation> scan() {
        auto category = std::make_shared<CategoryInformation>(
            0, 3, "Recent Item", platform::Image(), 0, "",
            tessaly::rawValue(tessaly::CategoryInfomationKind::Privacy),
            std::vector<tessaly::URL>{}, std::vector<FilePtr>{}, nullptr, std::any(), 0, false);
        tessaly::PrivacyScanService::scanRecentItem(category, [] {});
        return category;
    }

    // Gives null when no item has the title, which happens if the scan did not list the file.
    static FilePtr titled(const CategoryInformation& c, const std::string& title) {
        for (const FilePtr& item : c.childrens)
            if (item->title == title) return item;
        return nullptr;
    }

    // Ticks the rows at these positions and sets the item's box as the application would.
    static void tick(const FilePtr& item, const std::vector<size_t>& rows) {
        for (size_t j : rows) item->childrens.at(j)->state = 1;
        // Two rows of seven give -1, which the cleaner still treats as on for the Finder item;
        // only 0 turns that item off.
        item->state = rows.empty() ? 0 : rows.size() == item->childrens.size() ? 1 : -1;
    }

    // Forgets earlier writes so that writes() covers this clean alone. The inner block frees the
    // mutex before the clean starts: the hook locks the same mutex on each write and would
    // otherwise block forever.
    PrivacyCleanService::CleanResult clean(const std::shared_ptr<CategoryInformation>& c) {
        {
            std::lock_guard<std::mutex> lock(m_);
            writes_.clear();
        }
        return PrivacyCleanService::cleanRecentItem(c);
    }

    // Reads the folder names back from the file, not from the category. An entry without a text
    // name becomes "<?>" and so keeps its position visible, and a missing list is told apart from
    // an empty one. Each call also checks that an unrelated key has survived.
    Strings finderNames() {
        Strings out;
        auto prefs = platform::readPlistFile(testsupport::finderPreferences(home()));
        EXPECT_TRUE(prefs && (*prefs)["ShowStatusBar"]) << "a key the rewrite must keep";
        const platform::PlistValue* folders = prefs ? (*prefs)["FXRecentFolders"] : nullptr;
        if (!folders || !folders->isArray()) return {"<no list>"};
        for (const platform::PlistValue& f : *folders->asArray()) {
            const platform::PlistValue* name = f["name"];
            out.push_back(name && name->isString() ? *name->asString() : "<?>");
        }
        return out;
    }

    void writeFolders(const Strings& names) {
        platform::PlistArray folders;
        for (const std::string& n : names) folders.push_back(testsupport::recentFolder(n));
        testsupport::writeFinderPreferences(root(), folders);
    }

    Strings killed() { return testsupport::recordedCalls(root(), kKillallLog); }
    std::vector<std::string> writes() {
        std::lock_guard<std::mutex> lock(m_);
        return writes_;
    }

    std::string list(const std::string& name) const {
        return testsupport::sharedFileListFolder(home()) + "/" + name;
    }

    // Guards writes_, which the hook appends to while a clean runs.
    std::mutex m_;
    std::vector<std::string> writes_;
    std::set<std::string> failWrites_;
};

// Positions refer to the list as scanned. Removing 2 first would move f5 down to 4, and position 5
// would then hold f6. Taking 5 and then 2 leaves f0, f1, f3, f4 and f6.
TEST_F(RecentItemsCleanTest, FinderPositionsGoFromTheHighestDownInOneRewrite) {
    writeFolders({"f0", "f1", "f2", "f3", "f4", "f5", "f6"});
    auto category = scan();
    FilePtr item = category->childrens.at(0);
    tick(item, {2, 5});
    auto [status, failed] = clean(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(finderNames(), (Strings{"f0", "f1", "f3", "f4", "f6"}));
    // Both rows go in one write, unlike the shared file lists, where each ticked row causes its
    // own.
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(killed(), Strings{"Finder"});
    EXPECT_EQ(item->deleteStatus, kRecentDeleteSuccess);
    ASSERT_EQ(item->childrens.size(), 5u);
    EXPECT_EQ(item->childrens[2]->title, "f3");
    // The rows left are numbered anew after pruning: f3 was at 3 and now has finderID 2.
    EXPECT_EQ(item->childrens[2]->finderID(), 2);
}

// The scan makes no row for the plain text entry, so row numbers and list positions part after
// "a". Removing at finderID 1 would delete the text entry and leave "b" in place.
TEST_F(RecentItemsCleanTest, FinderRowRemovesTheEntryAtItsPositionNotItsFinderID) {
    platform::PlistArray folders{testsupport::recentFolder("a"), platform::PlistValue("text"),
                                 testsupport::recentFolder("b"), testsupport::recentFolder("c")};
    testsupport::writeFinderPreferences(root(), folders, platform::PlistFormat::XML);
    auto category = scan();
    tick(category->childrens.at(0), {1});  // "b", finderID 1 at position 2
    EXPECT_EQ(clean(category).first, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_EQ(finderNames(), (Strings{"a", "<?>", "c"}));
    // Written back in the form it was read in.
    EXPECT_EQ(read(testsupport::finderPreferences(home())).rfind("<?xml", 0), 0u);
}

// For Finder the item's box decides whether the file is touched at all, and the ticked rows only
// decide what is taken out.
TEST_F(RecentItemsCleanTest, FinderItemOnOrOffDecidesAlone) {
    writeFolders({"a", "b"});
    auto category = scan();
    category->childrens[0]->state = 1;  // on, no row ticked: rewritten unchanged
    EXPECT_EQ(clean(category).first, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(category->childrens[0]->deleteStatus, kRecentDeleteSuccess);
    EXPECT_EQ(killed(), Strings{"Finder"});

    root().remove(kKillallLog);
    // A new scan is needed because the first clean has already set states and statuses on the old
    // rows.
    category = scan();
    category->childrens[0]->childrens[0]->state = 1;  // a row ticked, the item itself off
    auto [status, failed] = clean(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(killed().empty());
    EXPECT_EQ(finderNames(), (Strings{"a", "b"}));
    ASSERT_EQ(category->childrens.size(), 1u);
    EXPECT_EQ(category->childrens[0]->childrens.size(), 2u);
    // The test ticked this row, so a 0 here can only come from the clean.
    EXPECT_EQ(category->childrens[0]->childrens[0]->state, 0) << "the pruning still ran";
}

// A row is removed only if its position still exists and still holds the entry that was scanned.
// In the first case position 1 is gone, in the second it holds "x". Either way "b" fails while "a"
// is removed, since one stale row does not stop the others.
TEST_F(RecentItemsCleanTest, FinderRowWhoseEntryChangedRemovesNothingAndFails) {
    struct Case {
        const char* name;
        Strings now;
    } cases[] = {{"shrunk", {"a"}}, {"renamed", {"a", "x", "c"}}};
    for (const Case& c : cases) {
        writeFolders({"a", "b", "c"});
        auto category = scan();
        tick(category->childrens[0], {0, 1});
        writeFolders(c.now);
        auto [status, failed] = clean(category);
        EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Fail) << c.name;
        ASSERT_EQ(failed.size(), 1u) << c.name;
        EXPECT_EQ(failed[0]->title, "b");
        EXPECT_EQ(failed[0]->deleteStatus, kRecentDeleteError);
        // Expected is the changed list without its first entry: nothing for {"a"}, and "x", "c"
        // for {"a", "x", "c"}. An empty result also means the key is still an array, as a missing
        // one would read "<no list>".
        Strings left = c.now;
        left.erase(left.begin());  // "a" is still where the scan saw it
        EXPECT_EQ(finderNames(), left) << c.name;
    }
}

TEST_F(RecentItemsCleanTest, FinderFileThatCannotBeReadOrWrittenFailsTheItem) {
    writeFolders({"a", "b"});
    auto category = scan();
    // Unreadable with nothing ticked: nothing to report.
    category->childrens[0]->state = 1;
    writeFile(testsupport::finderPreferences(home()), "garbage");
    EXPECT_EQ(clean(category).first, PrivacyCleanService::PrivacyDeleteEnum::Success);
    // The item was started but got neither a success nor an error, so its status stays at the
    // starting value.
    EXPECT_EQ(category->childrens[0]->deleteStatus, kRecentDeleting);

    // Garbage, a missing file, or a list of shared references that expands to millions of
    // values (read within the outside-list limits, so not built).
    platform::PlistDict top;
    top.set("ShowStatusBar", "1");
    for (const std::string& contents :
         {std::string("garbage"), std::string(), testsupport::sharedReferencePlist(top)}) {
        writeFolders({"a", "b"});
        category = scan();
        tick(category->childrens[0], {0});
        if (!contents.empty())
            writeFile(testsupport::finderPreferences(home()), contents);
        else
            testsupport::writeFinderPreferences(root(), std::nullopt);
        auto [status, failed] = clean(category);
        EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Fail);
        ASSERT_EQ(failed.size(), 1u);
        // The failure is reported on the item itself, not on the ticked row, because the whole
        // file could not be read.
        EXPECT_EQ(failed[0], category->childrens[0]);
        EXPECT_EQ(failed[0]->deleteStatus, kRecentDeleteError);
        EXPECT_FALSE(failed[0]->deleteErrorDesc.empty());
        // Finder is restarted only after its file has been rewritten.
        EXPECT_TRUE(killed().empty());
    }

    writeFolders({"a", "b"});
    category = scan();
    tick(category->childrens[0], {1});
    // Added after the folders were written and scanned, so that it is the clean's write that
    // fails.
    failWrites_.insert(testsupport::finderPreferences(home()));
    auto [status, failed] = clean(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Fail);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->deleteErrorDesc, "Write File Error!");
    EXPECT_TRUE(killed().empty());
    // The row counts as removed and is pruned, though the file still holds it.
    ASSERT_EQ(category->childrens.size(), 1u);
    // The tree and the file disagree at this point: one row is left here, while the file still
    // lists both folders.
    EXPECT_EQ(category->childrens[0]->childrens.size(), 1u);
    EXPECT_EQ(finderNames(), (Strings{"a", "b"}));
}

// List rows are matched by uuid and not by position. Rows 0 and 1 stand for U1 and U2, and
// removing U2 also takes "b again", which was never ticked, so U3 alone remains.
TEST_F(RecentItemsCleanTest, EachTickedListRowRewritesItsFile) {
    const std::string docs = list("com.apple.LSSharedFileList.RecentDocuments.sfl2");
    writeSharedFileList(root(), docs,
                        {{"a", std::nullopt, "U1"},
                         {"b", std::nullopt, "U2"},
                         {"b again", std::nullopt, "U2"},
                         {"c", std::nullopt, "U3"}});
    const std::string servers = list("com.apple.LSSharedFileList.RecentServers.sfl2");
    writeFile(servers, testsupport::handWrittenListXML({{"s", std::nullopt, "S1"}}));
    auto category = scan();
    FilePtr documents = titled(*category, "RecentDocuments");
    ASSERT_TRUE(documents);
    tick(documents, {0, 1});
    documents->state = 0;  // a list item's own box does not matter
    auto [status, failed] = clean(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    // One write per ticked row, both to the same file. The servers list has no tick and is left
    // alone.
    EXPECT_EQ(writes(), (Strings{docs, docs}));
    // One row took both entries of its uuid.
    EXPECT_EQ(testsupport::listUUIDs(docs), (Strings{"U3"}));
    // One restart covers both rewrites.
    EXPECT_EQ(killed(), Strings{"sharedfilelistd"});
    auto archive = platform::unarchiveObjectWithData(*platform::readDataFile(docs));
    ASSERT_TRUE(archive && archive->asDictionary());
    // The archive has to keep its mutable container classes, here and for the items, after being
    // decoded and encoded again.
    EXPECT_EQ(archive->className(), "NSMutableDictionary");
    EXPECT_EQ(archive->asDictionary()->find("items")->className(), "NSMutableArray");
    // A list built with only the remaining entry serves as the model: the properties and the
    // surviving item must come through the rewrite unchanged.
    auto expected = testsupport::sharedFileList({{"c", std::nullopt, "U3"}});
    EXPECT_EQ(*archive->asDictionary()->find("properties"),
              *expected.asDictionary()->find("properties"));
    EXPECT_EQ(archive->asDictionary()->find("items")->asArray()->at(0),
              expected.asDictionary()->find("items")->asArray()->at(0));
    EXPECT_EQ(documents->childrens.size(), 4u) << "an item off keeps its removed rows";

    // A hand-written XML list is rewritten too, and both services are restarted in order.
    root().remove(kKillallLog);
    writeFolders({"f"});
    category = scan();
    tick(category->childrens[0], {0});
    tick(titled(*category, "RecentServers"), {0});
    EXPECT_EQ(clean(category).first, PrivacyCleanService::PrivacyDeleteEnum::Success);
    // Removing the last entry leaves a list file with no items; the file itself is not deleted.
    EXPECT_EQ(testsupport::listUUIDs(servers), Strings{});
    EXPECT_EQ(killed(), (Strings{"Finder", "sharedfilelistd"}));
}

// In each case the row is scanned from a good list and then spoiled, so the error arises in the
// clean. The list may be unreadable, missing, hold a class the reader does not accept, or refuse
// the write. In the last case the row's attachInformation is a number, so there is no text key to
// find its entry by.
TEST_F(RecentItemsCleanTest, ListRowThatCannotBeRemovedFailsWithTheReason) {
    const std::string docs = list("com.apple.LSSharedFileList.RecentDocuments.sfl2");
    struct Case {
        const char* name;
        std::function<void(const FilePtr& row)> spoil;
    } cases[] = {
        {"garbage", [&](const FilePtr&) { writeFile(docs, "garbage"); }},
        {"gone", [&](const FilePtr&) { root().remove(docs); }},
        {"class off the list",
         [&](const FilePtr&) {
             writeFile(docs, testsupport::handWrittenListXML({{"a", std::nullopt, "U1"}},
                                                             "NSSecretThing"));
         }},
        {"write fails", [&](const FilePtr&) { failWrites_.insert(docs); }},
        {"key not a text", [&](const FilePtr& row) { row->attachInformation = Int(1); }},
    };
    for (const Case& c : cases) {
        // Without this the "write fails" case would carry over into the one after it and hide the
        // reason being tested.
        failWrites_.clear();
        writeSharedFileList(root(), docs, {{"a", std::nullopt, "U1"}, {"b", std::nullopt, "U2"}});
        auto category = scan();
        FilePtr item = titled(*category, "RecentDocuments");
        ASSERT_TRUE(item);
        tick(item, {0});
        // Must come after the scan and the tick; a list spoiled earlier could not give the row
        // that is meant to fail.
        c.spoil(item->childrens[0]);
        auto [status, failed] = clean(category);
        EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Fail) << c.name;
        ASSERT_EQ(failed.size(), 1u) << c.name;
        EXPECT_EQ(failed[0]->title, "a");
        EXPECT_EQ(failed[0]->deleteStatus, kRecentDeleteError);
        EXPECT_FALSE(failed[0]->deleteErrorDesc.empty()) << c.name;
        // The failed row stays in the tree beside the unticked one, so it can be shown with its
        // error.
        EXPECT_EQ(item->childrens.size(), 2u) << c.name;
        EXPECT_TRUE(killed().empty()) << c.name;
    }
}

TEST_F(RecentItemsCleanTest, NothingTickedWritesNothing) {
    writeFolders({"a"});
    writeSharedFileList(root(), list("x.y.z.Docs.sfl2"), {{"a", std::nullopt, "U1"}});
    auto category = scan();
    // One item for Finder and one for the shared file list, so both ways of cleaning are covered.
    ASSERT_EQ(category->childrens.size(), 2u);
    auto [status, failed] = clean(category);
    EXPECT_EQ(status, PrivacyCleanService::PrivacyDeleteEnum::Success);
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(killed().empty());
    // Items left off are kept even though the clean reports success.
    EXPECT_EQ(category->childrens.size(), 2u);
}

}  // namespace
