// Selection walks and the in-process pass, run on the test's thread (the fake helper answers
// in place, so a run completes inside deleteFiles).
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "Platform/Foundation/SearchPaths.h"
#include "Tessaly/Scan/ScanEntry.h"
#include "tests/Tessaly/Clean/CleanFixture.h"
#include "tests/support/CaseTwins.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/PrivateMounts.h"

using namespace cleantest;

namespace {

// The tests share one shape: files and entries are built, a select function sorts the entries into
// the run's commonDelete and helperDelete, then deleteFiles works through both and reports to the
// receiver. Selection comes first, because deleteFiles gets nothing but the run. Tests that make
// several runs in one body give each its own Receiver, so that a finish is read for the right run.
class CleanServiceTest : public CleanFixture {};

// The titles wanted in the two queues. They are compared with sorted titles, so each list must be
// written in ascending order; a plain {} means both queues stay empty.
struct Queued {
    std::vector<std::string> inProcess, helper;
};

}  // namespace

// Only the selection is run here, never deleteFiles, so the files written at the start serve all
// rows. What differs between rows is which select function is called and which states the entries
// carry.
TEST_F(CleanServiceTest, SelectionWalksQueueWhatEachTreeKindMeans) {
    // A group's members go only while one that stays is on disk.
    for (const char* n : {"g/1", "g/2", "g/3", "h/1", "k/1", "k/2", "k/3/1", "k/3/2", "m/1", "m/2",
                          "one/1", "n/1", "n/2"})
        writeFile(path(n), "x");
    using Select = std::function<void(HelperCleanService&)>;
    // A row fills the run itself instead of returning a list, so each can call whichever of the
    // four select functions it is about.
    struct Case {
        const char* name;
        Select select;
        Queued want;
    };
    // Passing a braced list through this parameter gives it the type Categories, which lets the
    // rows spell their trees inline.
    auto cats = [](Categories c) { return c; };
    const std::vector<Case> cases = {
        {"a checked category queues every entry, whatever its state",
         [&](HelperCleanService& r) {
             // The category's 1 outranks the entries' own 0 and -1. c is queued as a whole, so its
             // child c/1 does not appear beside it.
             CleanService::selectCategorys(
                 cats({category(
                     1, {entry("a", 0), entry("b", 1), entry("c", -1, 1, {entry("c/1", 0)})})}),
                 r);
         },
         {{"a", "b", "c"}, {}}},
        {"an unchecked category queues nothing",
         [&](HelperCleanService& r) {
             // The category's 0 ends the walk before its entries are looked at, so the ticked a
             // stays out.
             CleanService::selectCategorys(cats({category(0, {entry("a", 1)})}), r);
         },
         {}},
        {"a mixed category: checked entries, and the checked parts of mixed ones",
         [&](HelperCleanService& r) {
             // Here each entry's own state decides. a is 1 and queued, b is 0 and skipped, m is -1
             // and opened, which gives m/1 and, through the mixed m/n, also m/n/1. The 2 on odd is
             // neither checked nor mixed, so odd is not queued and its ticked child is not
             // reached.
             CleanService::selectCategorys(
                 cats({category(
                     -1, {entry("a", 1), entry("b", 0),
                          entry("m", -1, 1,
                                {entry("m/1", 1), entry("m/2", 0),
                                 entry("m/n", -1, 1, {entry("m/n/1", 1), entry("m/n/2", 0)})}),
                          entry("odd", 2, 1, {entry("odd/1", 1)})})}),
                 r);
         },
         {{"a", "m/1", "m/n/1"}, {}}},
        {"entries the user may not delete go to the helper",
         [&](HelperCleanService& r) {
             // b is queued for the helper as one entry; b/1 is not listed separately at this
             // stage.
             CleanService::selectCategorys(
                 cats({category(1, {entry("a", 1), locked("b", 1, 1, {entry("b/1", 1)})})}), r);
         },
         {{"a"}, {"b"}}},
        {"sub-categories are not visited",
         [&](HelperCleanService& r) {
             // The category has no entries of its own, and its sub-category is fully checked. The
             // empty result shows that only childrens is walked.
             auto c = category(-1, {});
             c->childrenCateogry = Categories{category(1, {entry("z", 1)})};
             CleanService::selectCategorys({c}, r);
         },
         {}},
        {"entries equal in finderID, parentFinderID, size and url are queued once",
         [&](HelperCleanService& r) {
             // The two entries already share title, size and url. Setting the second one's
             // finderID makes all the compared fields agree, so one of the two is dropped.
             auto c = category(1, {entry("same", 1), entry("same", 1)});
             c->childrens[1]->setFinderID(0);
             CleanService::selectCategorys({c}, r);
         },
         {{"same"}, {}}},
        {"disk usage: a checked root, the measured folder, stands for what lies inside it",
         [&](HelperCleanService& r) {
             // The first entry of the category is taken as the root. Its direct children are
             // queued whatever their own state, so root/b goes in with 0, while the root itself
             // does not. The second entry, other, is ignored although it is checked.
             CleanService::selectDiskAnalysis(
                 category(
                     1, {entry("root", 1, 1,
                               {entry("root/a", 1), entry("root/b", 0, 1, {entry("root/b/1", 0)})}),
                         entry("other", 1)}),
                 r);
         },
         {{"root/a", "root/b"}, {}}},
        {"disk usage: a mixed root is walked",
         [&](HelperCleanService& r) {
             // The root's -1 opens it even though the category says 0. Below it the usual rule
             // holds: root/a is ticked and goes, root/b is 0 and hides its ticked child.
             CleanService::selectDiskAnalysis(
                 category(0, {entry("root", -1, 1,
                                    {entry("root/a", 1),
                                     entry("root/b", 0, 1, {entry("root/b/1", 1)})})}),
                 r);
         },
         {{"root/a"}, {}}},
        {"disk usage: an unchecked root queues nothing, even in a checked category",
         [&](HelperCleanService& r) {
             // The root's own 0 decides, not the category's 1 and not the ticks on root/a or
             // other.
             CleanService::selectDiskAnalysis(
                 category(1, {entry("root", 0, 1, {entry("root/a", 1)}), entry("other", 1)}), r);
         },
         {}},
        {"disk usage: no root",
         [&](HelperCleanService& r) { CleanService::selectDiskAnalysis(category(1, {}), r); },
         {}},
        {"groups: a checked group queues its members but the first, never itself",
         [&](HelperCleanService& r) {
             // g is checked, so the members' own states do not matter: g/1 stays as the first, g/3
             // goes with its 0, and the locked g/2 goes to the helper. h is 0, so its ticked
             // member is not reached. k is mixed and k/2 stays on disk, so k/1 may go although it
             // is the first, along with k/3/1.
             CleanService::selectDuplicateAndSimilarCategorys(
                 category(0,
                          {entry("g", 1, 1, {entry("g/1", 0), locked("g/2", 1), entry("g/3", 0)}),
                           entry("h", 0, 1, {entry("h/1", 1)}),
                           entry("k", -1, 1,
                                 {entry("k/1", 1), entry("k/2", 0),
                                  entry("k/3", -1, 1, {entry("k/3/1", 1), entry("k/3/2", 0)})})}),
                 r);
         },
         {{"g/3", "k/1", "k/3/1"}, {"g/2"}}},
        {"groups: every member ticked keeps the first, whichever box said so",
         [&](HelperCleanService& r) {
             // In m both members are ticked one by one, which would leave no copy, so m/1 is
             // spared. The only member of one is also its first, so nothing is queued there. In n
             // the unticked n/1 already stays, so n/2 can go.
             CleanService::selectDuplicateAndSimilarCategorys(
                 category(0, {entry("m", -1, 1, {entry("m/1", 1), entry("m/2", 1)}),
                              entry("one", 1, 1, {entry("one/1", 1)}),
                              entry("n", -1, 1, {entry("n/1", 0), entry("n/2", 1)})}),
                 r);
         },
         {{"m/2", "n/2"}, {}}},
        {"large and old files: only checked entries",
         [&](HelperCleanService& r) {
             // The category's 1 does not carry over to its entries here: c is 0 and stays out. The
             // mixed b is not opened either, so b/1 is left alone.
             CleanService::selectLargeAndOldCategorys(
                 category(1, {entry("a", 1), entry("b", -1, 1, {entry("b/1", 1)}), entry("c", 0)}),
                 r);
         },
         {{"a"}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run for each row starts with empty queues. Its own categories can be empty because
        // the row hands its tree straight to the select function.
        auto run = makeRun(CleanServiceType::Common, {});
        c.select(*run);
        EXPECT_EQ(sortedTitles(run->commonDelete), c.want.inProcess);
        EXPECT_EQ(sortedTitles(run->helperDelete), c.want.helper);
    }
}

// Below the measured folder, a home, the folder of the homes and a folder holding the login
// user's home (root's lies elsewhere) are never queued: checked, they fail with the reason.
TEST_F(CleanServiceTest, DiskUsageNeverQueuesAHomeOrWhatHoldsOne) {
    // The home directory is set for the whole process and not for one run, so it has to hold
    // during the walk and is set again right after it, before the checks.
    platform::setHomeDirectory("/private/var/root");
    // Builds an entry at an absolute path, outside the fixture's folder. The title is the whole
    // path, which is why the queue below is compared with full paths while the error texts name
    // only the last component.
    auto at = [](const std::string& p, Int state, Entries children = {}) {
        auto e = std::make_shared<FileInformation>(
            state, 0, 0, p, platform::Image(), 1, platform::Date::now(),
            URL::fileURLWithPath(p, true), "", true, false, std::any(), std::move(children),
            nullptr, tessaly::rawValue(tessaly::FilesKind::File), 0, nullptr);
        return e;
    };
    // These three are kept in variables because their status and text are checked after the walk.
    // /USERS is in capitals to show that the folder of the homes is recognised whatever the case
    // of its name.
    auto bob = at("/Users/bob", 1), privateFolder = at("/private", 1), users = at("/USERS", 1);
    auto run = makeRun(CleanServiceType::AnalysisDisk, {});
    // The root / is mixed, so it is walked. /Users and /Users/carol are mixed too and merely
    // opened on the way, which lets carol's Documents be queued. The refusals strike only the
    // checked bob, /private and /USERS.
    CleanService::selectDiskAnalysis(
        category(
            0,
            {at("/", -1,
                {privateFolder, at("/Library", 1),
                 at("/Users", -1, {bob, at("/Users/carol", -1, {at("/Users/carol/Documents", 1)})}),
                 users})}),
        *run);
    platform::setHomeDirectory("");
    EXPECT_EQ(sortedTitles(run->commonDelete),
              (std::vector<std::string>{"/Library", "/Users/carol/Documents"}));
    EXPECT_EQ(bob->deleteErrorDesc, "\u201cbob\u201d is a home folder");
    EXPECT_EQ(privateFolder->deleteErrorDesc, "\u201cprivate\u201d holds a home folder");
    EXPECT_EQ(users->deleteErrorDesc, "\u201cUSERS\u201d holds the home folders");
    for (const auto& e : {bob, privateFolder, users})
        EXPECT_EQ(e->deleteStatus, tessaly::rawValue(DeleteStatus::DeleteError));
}

// Disk usage and large-old list what lies anywhere: what the login user may not remove outside
// her home fails with the reason and is never queued for the helper. In her home it goes to
// the helper, as the junk cleaners' items do.
TEST_F(CleanServiceTest, OutsideTheHomeWhatTheLoginMayNotRemoveIsNoHelpersToGuess) {
    const std::string outside = "/Library/Application Support/Vendor/db";
    const std::string inside = home() + "/Documents/locked/db";
    // Giving the files to another user below needs root.
    TEMPROOT_REQUIRE_ROOT();
    for (const auto& p : {outside, inside}) {
        writeFile(p, "db");  // another user's: the login may not remove them
        chown(p, testsupport::kNobodyUID);
    }
    struct Row {
        CleanServiceType type;
        std::string path;
        bool helper;
    };
    // The same two files are tried under different service types. The outside one is refused for
    // disk usage and for large and old files, yet goes to the helper in a Common run, so the run's
    // type matters as well as the path.
    const Row rows[] = {
        {CleanServiceType::AnalysisDisk, outside, false},
        {CleanServiceType::LargeAndOldFile, outside, false},
        {CleanServiceType::AnalysisDisk, inside, true},
        {CleanServiceType::LargeAndOldFile, inside, true},
        {CleanServiceType::Common, outside, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path + " " + std::to_string(tessaly::rawValue(r.type)));
        auto e = std::make_shared<FileInformation>(
            1, 0, 0, "db", platform::Image(), 2, platform::Date::now(),
            URL::fileURLWithPath(r.path, false), "", true, false, std::any(), Entries{}, nullptr,
            tessaly::rawValue(tessaly::FilesKind::File), 0, nullptr);
        auto run = makeRun(r.type, {});
        // Every row takes the same walk, whatever its type, so a different outcome can only come
        // from the type and the path.
        CleanService::selectCategorys({category(1, {e})}, *run);
        EXPECT_TRUE(run->commonDelete.empty());
        EXPECT_EQ(run->helperDelete.size(), r.helper ? 1u : 0u);
        // Both marks are set during selection, since deleteFiles is never called here: a queued
        // entry is already kDeleting and a refused one already kError with its text.
        EXPECT_EQ(e->deleteStatus, r.helper ? kDeleting : kError);
        EXPECT_EQ(e->deleteErrorDesc,
                  r.helper ? "" : "\u201cdb\u201d belongs to the system or another user");
    }
}

// A queued entry and all leaves below it are marked when queued; nothing else is.
TEST_F(CleanServiceTest, QueueingMarksTheEntryAndEveryLeafBelowIt) {
    auto deep = entry("d/sub/x", 0);
    auto sub = entry("d/sub", 0, 1, {deep});
    // d is checked, so its unticked leaves d/a and d/sub/x go with it and have to be marked as
    // well.
    auto d = entry("d", 1, 1, {entry("d/a", 0), sub});
    auto skipped = entry("m/2", 0);
    // m is only mixed, so it is not queued itself. m/1 is queued on its own account and marked; m
    // and m/2 must stay as they were.
    auto m = entry("m", -1, 1, {entry("m/1", 1), skipped});
    auto run = makeRun(CleanServiceType::Common, {});
    CleanService::selectCategorys({category(-1, {d, m})}, *run);

    EXPECT_EQ(d->deleteStatus, kDeleting);
    EXPECT_EQ(d->childrens[0]->deleteStatus, kDeleting);
    EXPECT_EQ(deep->deleteStatus, kDeleting);
    EXPECT_EQ(sub->deleteStatus, kNone);  // a folder on the way is judged by its leaves
    EXPECT_EQ(m->childrens[0]->deleteStatus, kDeleting);
    EXPECT_EQ(m->deleteStatus, kNone);
    EXPECT_EQ(skipped->deleteStatus, kNone);
}

// One run holds every shape of entry: a file, a folder with listed children, a folder without any,
// an unticked file and a mixed folder. The checks then follow it through the disk, the statuses,
// the counters, the progress and the tree that is handed back.
TEST_F(CleanServiceTest, InProcessPassRemovesTheSelectionAndNothingElse) {
    writeFile(path("a"), std::string(3, 'a'));
    writeFile(path("d/x"), std::string(4, 'x'));
    writeFile(path("d/y"), std::string(6, 'y'));
    // This file lies in d on disk but is missing from d's children, so it shows that a folder with
    // listed children loses just those and is not removed as a whole.
    writeFile(path("d/unlisted"), "u");
    writeFile(path("e/deep/z"), std::string(5, 'z'));
    writeFile(path("f"), "f");
    writeFile(path("m/keep"), "k");
    writeFile(path("m/go"), "g");
    auto a = entry("a", 1, 3);
    auto d = entry("d", 1, 10, {entry("d/x", 1, 4), entry("d/y", 1, 6)});
    auto e = entry("e", 1, 5);  // a folder without listed children goes whole
    auto f = entry("f", 0, 1);
    auto m = entry("m", -1, 2, {entry("m/keep", 0, 1), entry("m/go", 1, 1)});
    // The category is mixed, so each entry's own state counts. The run owns this tree and the
    // selection walks the same one, which is why the finished tree can be compared with these very
    // entries.
    auto run = makeRun(CleanServiceType::Common, {category(-1, {a, d, e, f, m})});
    CleanService::selectCategorys(run->cleanCategorys, *run);
    CleanService::deleteFiles(run);

    EXPECT_FALSE(exists(path("a")));
    EXPECT_FALSE(exists(path("d/x")));
    EXPECT_FALSE(exists(path("d/y")));
    EXPECT_TRUE(exists(path("d/unlisted")));  // the folder's own directory stays
    EXPECT_FALSE(exists(path("e")));
    EXPECT_TRUE(exists(path("f")));
    EXPECT_TRUE(exists(path("m/keep")));
    EXPECT_FALSE(exists(path("m/go")));
    EXPECT_EQ(a->deleteStatus, kSuccess);
    EXPECT_EQ(e->deleteStatus, kSuccess);
    EXPECT_EQ(d->deleteStatus, kDeleting);  // all its leaves went; it stays as queued
    // The count is of queued items, not of files: a, d, e and m/go make 4, although d stands for
    // two leaves.
    EXPECT_EQ(run->commonDeleteFinishCount, 4);
    // 3 bytes for a, 4 + 6 for the leaves of d, 5 for e and 1 for m/go, together the 19 that the
    // finish reports.
    EXPECT_EQ(run->commonDeleteSize, 3 + 10 + 5 + 1);
    EXPECT_TRUE(run->commonDeleteAbnormal.empty());

    // With four queued items, progress is told after the first three as 1/4, 2/4 and 3/4. There is
    // no 1.0; the finish stands for the last step.
    EXPECT_EQ(receiver_->fractions(), (std::vector<float>{0.25f, 0.5f, 0.75f}));
    auto fin = receiver_->finish();
    EXPECT_EQ(receiver_->finishes().size(), 1u);
    EXPECT_EQ(fin.status, 0);
    EXPECT_EQ(fin.desc, "");
    EXPECT_TRUE(fin.errorFiles.empty());
    EXPECT_EQ(fin.size, 19);
    // What is left of the tree: the unchecked entry and the mixed one without its removed child.
    ASSERT_EQ(fin.categorys.size(), 1u);
    // d has left the tree although its directory is still on disk and its status is still
    // kDeleting: a folder with listed children is dropped once all of them are gone.
    EXPECT_EQ(titles(fin.categorys[0]->childrens), (std::vector<std::string>{"f", "m"}));
    EXPECT_EQ(titles(m->childrens), (std::vector<std::string>{"m/keep"}));
}

// A leaf that cannot be removed fails with the file manager's text, fails the folders above
// it, and only it goes on to the helper: its removed sibling is neither sent again nor lost
// from the byte count.
TEST_F(CleanServiceTest, FailedLeafGoesToTheHelperAloneAndBytesCountOnce) {
    writeFile(path("d/x"), std::string(4, 'x'));
    writeFile(path("d/sub/y"), std::string(6, 'y'));
    auto faults = std::make_shared<testsupport::FaultFileManager>();
    // Error 13 in the POSIX domain is EACCES, a refusal of rights, which is the kind of failure
    // that is passed on to the helper. Other paths, such as d/x, are really removed.
    faults->failRemove(path("d/sub/y"),
                       platform::Error{"NSPOSIXErrorDomain", 13, "y couldn’t be removed."});
    tessaly::setFileManager(faults);
    FakeHelper helper;
    helper.install();

    auto y = entry("d/sub/y", 1, 6);
    auto sub = entry("d/sub", 1, 6, {y});
    auto d = entry("d", 1, 10, {entry("d/x", 1, 4), sub});
    auto run = makeRun(CleanServiceType::Common, {category(1, {d})});
    CleanService::selectCategorys(run->cleanCategorys, *run);
    CleanService::deleteFiles(run);

    // The failure is counted for the queued item d, and d is what the abnormal list holds, even
    // though only the leaf below it failed.
    EXPECT_EQ(run->commonDeleteAbnormalCount, 1);
    EXPECT_TRUE(run->commonDelete.empty());
    EXPECT_EQ(sortedTitles(run->commonDeleteAbnormal), std::vector<std::string>{"d"});
    const auto handed = helper.seen();
    ASSERT_EQ(handed.size(), 1u);
    ASSERT_EQ(handed[0].size(), 1u);
    // This is the leaf as the helper saw it when it was called. The live entry y cannot be used
    // for these checks, because it has become kSuccess by the time deleteFiles returns.
    const auto& seen = handed[0][0];
    EXPECT_EQ(seen.title, "d/sub/y");
    EXPECT_EQ(seen.deleteStatus, kError);
    EXPECT_EQ(seen.deleteErrorDesc, "y couldn’t be removed.");
    // The folders keep kError even after the helper has removed y. The run still succeeds and the
    // tree still empties, because both follow the leaves.
    EXPECT_EQ(sub->deleteStatus, kError);
    EXPECT_EQ(d->deleteStatus, kError);

    EXPECT_FALSE(exists(path("d/sub/y")));  // the helper took it
    EXPECT_EQ(y->deleteStatus, kSuccess);
    auto fin = receiver_->finish();
    EXPECT_EQ(fin.status, 0);
    // 4 bytes come from the in-process removal of d/x and 6 from the helper's removal of d/sub/y.
    // Counting d as a whole on top would give 20.
    EXPECT_EQ(fin.size, 4 + 6);
    EXPECT_TRUE(fin.errorFiles.empty());
    ASSERT_EQ(fin.categorys.size(), 1u);
    EXPECT_TRUE(fin.categorys[0]->childrens.empty());
}

// Only a refusal of the user's rights goes on to the helper. An item that changed since the
// scan, is gone, lies behind a link or on another file system keeps its own reason and stays
// where it is: the helper would remove whatever lies at the path now. Without a helper the
// handed-over items get the helper's text, the others still keep theirs.
TEST_F(CleanServiceTest, OnlyARefusalOfRightsGoesOnToTheHelper) {
    struct Row {
        const char* name;
        int err;  // planted in the file manager; 0: the real removal decides
        bool handedOver;
    };
    // EACCES and EPERM are refusals of rights and are handed over; ELOOP and EXDEV are not. The
    // rows with 0 get no planted error, because the disk itself is altered for them after the
    // scan.
    const std::vector<Row> rows = {
        {"denied", EACCES, true}, {"notPermitted", EPERM, true}, {"changed", 0, false},
        {"gone", 0, false},       {"linked", ELOOP, false},      {"mounted", EXDEV, false},
    };
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "with a helper" : "without a helper");
        // A new file manager for each pass keeps the planted failures of one pass out of the
        // other.
        auto faults = std::make_shared<testsupport::FaultFileManager>();
        tessaly::setFileManager(faults);
        FakeHelper helper;
        if (reachable)
            helper.install();
        else
            helper.installUnreachable(std::string("Get admain authorization fail!"));
        Entries entries;
        for (const auto& r : rows) {
            writeFile(path(r.name), "scanned");
            // The entry is made while the file still holds the 7 bytes of "scanned", so its record
            // describes that state.
            entries.push_back(scanned(r.name, 1, 7));
            if (r.err)
                faults->failRemove(path(r.name), platform::Error{"NSPOSIXErrorDomain", r.err,
                                                                 std::string(r.name) + " text"});
        }
        // Both alterations must come after the entries are made. Done earlier, the record would
        // already describe the edited file and nothing would count as changed.
        writeFile(path("changed"), "edited after the scan");
        root().remove(path("gone"));
        // Each pass has its own receiver, so finish() below belongs to this pass and not to the
        // one before.
        auto receiver = std::make_shared<Receiver>();
        auto run = std::make_shared<HelperCleanService>(receiver, CleanServiceType::Common,
                                                        Categories{category(1, entries)});
        CleanService::selectCategorys(run->cleanCategorys, *run);
        CleanService::deleteFiles(run);

        if (reachable) {
            ASSERT_EQ(helper.calls().size(), 1u);
            auto sent = titles(helper.calls()[0]);
            std::sort(sent.begin(), sent.end());
            EXPECT_EQ(sent, (std::vector<std::string>{"denied", "notPermitted"}));
        }
        // The first two texts are made by the clean itself when it compares the disk with the
        // scan. The last two are the planted ones, which must come through unaltered.
        const std::map<std::string, std::string> ownReasons = {
            {"changed", "“changed” changed since the scan"},
            {"gone", "“gone” is gone"},
            {"linked", "linked text"},
            {"mounted", "mounted text"}};
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].name);
            const auto& e = entries[i];
            if (rows[i].handedOver && reachable) {
                EXPECT_EQ(e->deleteStatus, kSuccess);
                EXPECT_FALSE(exists(path(rows[i].name)));
                continue;
            }
            EXPECT_EQ(e->deleteStatus, kError);
            const std::string name = rows[i].name;
            if (rows[i].handedOver) {
                // The helper's text has replaced the planted one, here "denied text" or
                // "notPermitted text".
                EXPECT_EQ(e->deleteErrorDesc, "Get admain authorization fail!");
            } else if (ownReasons.count(name)) {
                EXPECT_EQ(e->deleteErrorDesc, ownReasons.at(name));
            }
            // Every failed item is still on disk except the one that was removed before the run
            // began.
            EXPECT_EQ(exists(path(name)), name != "gone");
        }
        auto fin = receiver->finish();
        EXPECT_EQ(fin.status, kError);
        // changed, gone, linked and mounted fail in both passes, which makes 4. Without a helper
        // denied and notPermitted join them, which makes 6.
        EXPECT_EQ(fin.errorFiles.size(), reachable ? 4u : 6u);
        // What survived is cleared so that the second pass starts from the same empty folder as
        // the first.
        for (const auto& r : rows) root().remove(path(r.name));
    }
}

// Whatever the scan decided, an item the login user may not remove goes to the helper from the
// start with its record: this process runs as root, which no folder refuses. Listed leaves of
// a queued folder are sorted the same way, and only the others are removed in-process.
TEST_F(CleanServiceTest, WhatTheLoginMayNotRemoveGoesToTheHelperFromTheStart) {
    TEMPROOT_REQUIRE_ROOT();
    const uid_t nobody = testsupport::kNobodyUID;
    writeFile(path("theirs"), "t");
    chown(path("theirs"), nobody);
    writeFile(path("sticky/mine"), "m");
    writeFile(path("sticky/their"), "t");
    chown(path("sticky/their"), nobody);
    chown(path("sticky"), nobody);
    // With the sticky bit set, a folder that everyone may write to still lets only an item's
    // owner, the folder's owner or root remove it. The folder belongs to another user, so the
    // login user may remove sticky/mine but not sticky/their.
    chmod(path("sticky"), 01777);
    writeFile(path("d/x"), "x");
    writeFile(path("d/y"), "y");
    // d/y differs from d/x in its owner, and that is enough to send it to the helper while its
    // sibling is removed in-process.
    chown(path("d/y"), nobody);
    // No failure is planted here; the file manager serves as a record of what was tried
    // in-process.
    auto faults = std::make_shared<testsupport::FaultFileManager>();
    tessaly::setFileManager(faults);
    FakeHelper helper;
    helper.install();

    auto theirs = scanned("theirs", 1), mine = scanned("sticky/mine", 1),
         their = scanned("sticky/their", 1), x = scanned("d/x", 1), y = scanned("d/y", 1);
    auto d = scanned("d", 1, 2, {x, y});
    auto run = makeRun(CleanServiceType::Common, {category(1, {theirs, mine, their, d})});
    CleanService::selectCategorys(run->cleanCategorys, *run);
    EXPECT_EQ(sortedTitles(run->helperDelete),
              (std::vector<std::string>{"sticky/their", "theirs"}));
    // d is still queued whole, and d/y does not show up in the helper's queue yet. The two leaves
    // part only once deleteFiles goes through them.
    EXPECT_EQ(sortedTitles(run->commonDelete), (std::vector<std::string>{"d", "sticky/mine"}));
    CleanService::deleteFiles(run);

    auto tried = faults->paths(testsupport::FaultFileManager::Call::removeItem);
    std::sort(tried.begin(), tried.end());
    // The files being gone at the end would prove little, since the helper removes them too. This
    // list shows that the other three were not even tried in-process.
    EXPECT_EQ(tried, (std::vector<std::string>{path("d/x"), path("sticky/mine")}));
    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    // theirs, sticky/their and d/y travel together in one request.
    EXPECT_EQ(request.size(), 3u);
    for (const auto& leaf : {theirs, their, y}) {
        SCOPED_TRACE(leaf->title.str());
        // The request is keyed by the item's path, and each value is a dictionary that carries the
        // scan record. Decoded again, that record must equal the one the entry holds.
        const platform::PlistValue* entry = request.find(leaf->url.path());
        ASSERT_TRUE(entry && entry->asDict());
        const platform::PlistValue* record = entry->asDict()->find(platform::kScanRecordKey);
        ASSERT_TRUE(record);
        EXPECT_EQ(platform::scanRecordFromPlist(*record), leaf->scanRecord);
        EXPECT_EQ(leaf->deleteStatus, kSuccess);
    }
    auto fin = receiver_->finish();
    EXPECT_EQ(fin.status, 0);
    EXPECT_TRUE(fin.errorFiles.empty());
    for (const char* name : {"theirs", "sticky/mine", "sticky/their", "d/x", "d/y"})
        EXPECT_FALSE(exists(path(name))) << name;
}

// A link can turn up as an entry, inside a folder that is removed whole, or as a listed leaf. In
// each place the link itself must go and its target must stay.
TEST_F(CleanServiceTest, RemovalNeverFollowsSymbolicLinks) {
    writeFile(home() + "/keep/k1", std::string(7, '1'));
    writeFile(home() + "/keep/k2", std::string(7, '2'));
    symlink(path("link"), home() + "/keep");       // an entry that is a link
    symlink(path("dir/inner"), home() + "/keep");  // a link inside a folder removed whole
    writeFile(path("dir/file"), "f");
    symlink(path("listed/l"), home() + "/keep/k1");  // a listed leaf that is a link
    writeFile(path("listed/own"), "o");
    // link and dir have no listed children, so each is removed whole, dir together with the link
    // inside it. listed loses its two leaves one by one.
    auto run = makeRun(
        CleanServiceType::Common,
        {category(1, {entry("link", 1), entry("dir", 1),
                      entry("listed", 1, 2, {entry("listed/l", 1), entry("listed/own", 1)})})});
    CleanService::selectCategorys(run->cleanCategorys, *run);
    CleanService::deleteFiles(run);

    EXPECT_FALSE(exists(path("link")));
    EXPECT_FALSE(exists(path("dir")));
    EXPECT_FALSE(exists(path("listed/l")));
    EXPECT_FALSE(exists(path("listed/own")));
    // The contents are read back, not merely looked for, so a target that was emptied would be
    // noticed too.
    EXPECT_EQ(read(home() + "/keep/k1"), std::string(7, '1'));
    EXPECT_EQ(read(home() + "/keep/k2"), std::string(7, '2'));
    EXPECT_EQ(receiver_->finish().status, 0);
}

// The folder itself is never sent, only its leaves at any depth.
TEST_F(CleanServiceTest, EntriesTheUserMayNotDeleteAreSentToTheHelperAsLeaves) {
    writeFile(path("a"), std::string(2, 'a'));
    writeFile(path("sys/s1"), std::string(3, '1'));
    writeFile(path("sys/deep/s2"), std::string(5, '2'));
    writeFile(path("t"), std::string(7, 't'));
    FakeHelper helper;
    helper.install();
    // Only sys and t are locked. The leaves of sys are plain entries and go to the helper because
    // the folder above them was queued there.
    auto run =
        makeRun(CleanServiceType::Common,
                {category(1, {entry("a", 1, 2),
                              locked("sys", 1, 8,
                                     {entry("sys/s1", 1, 3),
                                      entry("sys/deep", 1, 5, {entry("sys/deep/s2", 1, 5)})}),
                              locked("t", 1, 7)})});
    CleanService::selectCategorys(run->cleanCategorys, *run);
    CleanService::deleteFiles(run);

    ASSERT_EQ(helper.calls().size(), 1u);
    auto sent = titles(helper.calls()[0]);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"sys/deep/s2", "sys/s1", "t"}));
    const auto handed = helper.seen();
    // These leaves reach the helper as kDeleting because nothing has been tried on them yet. A
    // leaf that has already failed in-process arrives as kError instead.
    for (auto& s : handed.at(0)) EXPECT_EQ(s.deleteStatus, kDeleting) << s.title;
    EXPECT_FALSE(exists(path("a")));
    EXPECT_FALSE(exists(path("t")));
    // The directory stays because only its leaves were sent. It leaves the returned tree all the
    // same, as the last check shows.
    EXPECT_TRUE(exists(path("sys")));
    auto fin = receiver_->finish();
    EXPECT_EQ(fin.status, 0);
    EXPECT_EQ(fin.size, 2 + 3 + 5 + 7);
    EXPECT_TRUE(fin.errorFiles.empty());
    EXPECT_TRUE(fin.categorys[0]->childrens.empty());
}

// Without a helper the leaves meant for it fail with the reason, stay in the tree and on disk,
// and the run fails.
TEST_F(CleanServiceTest, NoHelperFailsEveryLeafMeantForIt) {
    struct Case {
        const char* name;
        bool install;
        std::optional<std::string> why;
        std::string text;
    };
    // The rows cover no helper installed at all, one that cannot be reached and says why, and one
    // that gives no reason. The last falls back on installFailText.
    const std::vector<Case> cases = {
        {"the application has no bundle identifier", false, std::nullopt,
         HelperCleanService::noHelperText},
        {"a reason", true, "Get admain authorization fail!", "Get admain authorization fail!"},
        {"no reason", true, std::nullopt, HelperCleanService::installFailText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are written anew for each row, because mine is removed in every run while the
        // two below sys survive.
        writeFile(path("sys/s1"), "1");
        writeFile(path("sys/s2"), "2");
        writeFile(path("mine"), "m");
        FakeHelper helper;
        if (c.install) helper.installUnreachable(c.why);
        auto s1 = entry("sys/s1", 1, 1), s2 = entry("sys/s2", 1, 1);
        auto sys = locked("sys", 1, 2, {s1, s2});
        auto receiver = std::make_shared<Receiver>();
        auto run = std::make_shared<HelperCleanService>(
            receiver, CleanServiceType::Common, Categories{category(1, {sys, entry("mine", 1)})});
        CleanService::selectCategorys(run->cleanCategorys, *run);
        CleanService::deleteFiles(run);

        auto fin = receiver->finish();
        EXPECT_EQ(fin.status, kError);
        // The single byte is that of mine: the missing helper neither stops nor undoes the
        // in-process half.
        EXPECT_EQ(fin.size, 1);
        auto failed = titles(fin.errorFiles);
        std::sort(failed.begin(), failed.end());
        EXPECT_EQ(failed, (std::vector<std::string>{"sys/s1", "sys/s2"}));
        // Said once for the run, not once per leaf it failed.
        EXPECT_EQ(fin.desc, c.text);
        for (auto& leaf : {s1, s2}) {
            EXPECT_EQ(leaf->deleteStatus, kError);
            EXPECT_EQ(leaf->deleteErrorDesc, c.text);
        }
        EXPECT_EQ(sys->deleteStatus, kError);
        EXPECT_EQ(titles(fin.categorys[0]->childrens), std::vector<std::string>{"sys"});
        EXPECT_TRUE(exists(path("sys/s1")));
        EXPECT_TRUE(exists(path("sys/s2")));
        EXPECT_FALSE(exists(path("mine")));
    }
}

// The helper's answers by position: the last answer for a leaf holds, unknown positions are
// skipped, a leaf it says nothing about failed, and only removed leaves add bytes.
TEST_F(CleanServiceTest, HelperAnswersSetEachLeaf) {
    FakeHelper helper;
    helper.install([](const Entries& leaves) {
        HelperDeletionResult r;
        r.helperReached = true;
        // An answer names a leaf by its position in the list the helper was given, so the index
        // must be taken from this very list.
        for (size_t i = 0; i < leaves.size(); ++i) {
            const auto& t = leaves[i]->title;
            if (t == "p") r.outcomes.push_back({i, true, ""});
            if (t == "q") r.outcomes.push_back({i, false, "denied"});
            // r gets two contradicting answers, first removed and then failed. s gets none.
            if (t == "r") {
                r.outcomes.push_back({i, true, ""});
                r.outcomes.push_back({i, false, "later"});
            }
        }
        // With four leaves this is position 7, beyond the last valid 3, so it must be skipped.
        r.outcomes.push_back({leaves.size() + 3, true, ""});
        return r;
    });
    // The sizes are chosen so that every mix of leaves has a different sum; a total of 10 can
    // therefore mean p alone.
    auto p = locked("p", 1, 10), q = locked("q", 1, 20), r = locked("r", 1, 40),
         s = locked("s", 1, 80);
    auto run = makeRun(CleanServiceType::Common, {category(1, {p, q, r, s})});
    CleanService::selectCategorys(run->cleanCategorys, *run);
    CleanService::deleteFiles(run);

    EXPECT_EQ(p->deleteStatus, kSuccess);
    EXPECT_EQ(q->deleteStatus, kError);
    EXPECT_EQ(q->deleteErrorDesc, "denied");
    EXPECT_EQ(r->deleteStatus, kError);
    EXPECT_EQ(r->deleteErrorDesc, "later");
    // No answer touched s, so it still looks as it did when queued. The finish below nevertheless
    // lists it among the failed files.
    EXPECT_EQ(s->deleteStatus, kDeleting);
    // The first answer for r said removed, but the later failure holds, so its 40 bytes must not
    // be in the sum.
    EXPECT_EQ(run->helperDeleteSize, 10);
    auto fin = receiver_->finish();
    EXPECT_EQ(fin.size, 10);
    // Leaves left behind fail the run even though the helper was reached.
    EXPECT_EQ(fin.status, kError);
    EXPECT_EQ(titles(fin.errorFiles), (std::vector<std::string>{"q", "r", "s"}));
    // Each failed leaf adds its text and a comma, in order: "denied," for q, "later," for r and a
    // bare "," for s, which has no text.
    EXPECT_EQ(fin.desc, "denied,later,,");
    EXPECT_EQ(titles(fin.categorys[0]->childrens), (std::vector<std::string>{"q", "r", "s"}));
}

TEST_F(CleanServiceTest, ASecondAnswerFromTheHelperIsIgnored) {
    FakeHelper helper;
    // This handler works on the raw reply and failure callbacks, so it can answer several times
    // for one request, which a list of outcomes could not express.
    helper.installHandler([](tessaly::Int32, platform::PlistDict eventDict,
                             tessaly::HelperEventReply reply, tessaly::HelperEventFailure failure) {
        HelperDeletionResult ok;
        ok.outcomes.push_back({0, true, ""});
        // This first answer settles the run. The second reply and the break that follow both claim
        // a failure and must change nothing.
        reply(true, 0, FakeHelper::toReply(ok));
        HelperDeletionResult late;
        late.outcomes.push_back({0, false, "late"});
        reply(false, 1, FakeHelper::toReply(late));
        ASSERT_TRUE(failure);
        failure(platform::Error{"NSCocoaErrorDomain", 4097, "late break"});
        EXPECT_EQ(eventDict.size(), 1u);
    });
    auto run = makeRun(CleanServiceType::Common, {category(1, {locked("p", 1, 5)})});
    CleanService::selectCategorys(run->cleanCategorys, *run);
    CleanService::deleteFiles(run);
    // A late answer that was taken up could end the run a second time, so the number of finishes
    // is checked before their content.
    ASSERT_EQ(receiver_->finishes().size(), 1u);
    EXPECT_EQ(receiver_->finish().status, 0);
    EXPECT_EQ(receiver_->finish().size, 5);
    // The count stays at 2 although the helper answered three times.
    EXPECT_EQ(run->cleanFinshCount, 2);
}

// A photo library's database refers to its files: a similar picture inside one is listed but
// a clean fails it with a reason and touches nothing in the library; the pictures outside go.
TEST_F(CleanServiceTest, SimilarPicturesInsideAPhotoLibraryAreNeverRemoved) {
    const std::string inLibrary = "Photos Library.photoslibrary/originals/0/A_1.jpeg";
    const std::string upper = "Old.PHOTOSLIBRARY/Masters/b.jpg";  // the volume ignores case
    for (const auto& name : {std::string("a.jpg"), std::string("c.jpg"), inLibrary, upper})
        writeFile(path(name), "picture");
    auto library = entry(inLibrary, 1, 7);
    auto libraryUpper = entry(upper, 1, 7);
    auto outside = entry("a.jpg", 1, 7);
    auto kept = entry("c.jpg", 0, 7);
    // c.jpg is unticked and stays, so the rule that one member must remain spares nobody here. The
    // two library pictures are held back by where they lie alone.
    auto run =
        makeRun(CleanServiceType::Similar,
                {category(-1, {entry("g", -1, 28, {kept, outside, library, libraryUpper})})});
    CleanService::selectDuplicateAndSimilarCategorys(run->cleanCategorys[0], *run);
    CleanService::deleteFiles(run);

    EXPECT_TRUE(exists(path(inLibrary)));
    EXPECT_TRUE(exists(path(upper)));
    EXPECT_FALSE(exists(path("a.jpg")));
    EXPECT_TRUE(exists(path("c.jpg")));
    for (const auto& member : {library, libraryUpper}) {
        EXPECT_EQ(member->deleteStatus, tessaly::rawValue(tessaly::DeleteStatus::DeleteError));
        EXPECT_EQ(member->deleteErrorDesc, "inside a photo library");
    }
    EXPECT_EQ(outside->deleteStatus, kSuccess);
    // Only a.jpg counts as finished; the two refused pictures do not.
    EXPECT_EQ(run->commonDeleteFinishCount, 1);
    // Not handed on to the privileged helper either.
    EXPECT_TRUE(run->commonDeleteAbnormal.empty());
    EXPECT_TRUE(run->helperDelete.empty());
    EXPECT_EQ(receiver_->finishes().size(), 1u);
}

namespace {

// Entries here come from a real folder listing instead of being made up, because these tests
// depend on the exact name on disk and on what the listing recorded.
class CleanListedTest : public CleanFixture {
  protected:
    // An entry as a scan makes it, from the listing of the folder the item lies in: its name as
    // on disk and the record of what the listing saw.
    std::shared_ptr<FileInformation> listed(const std::string& path, Int64 size) {
        // Splits at the last slash, so the path needs a parent folder and must not end in a slash.
        const size_t slash = path.rfind('/');
        const std::string folder = path.substr(0, slash), name = path.substr(slash + 1);
        // Only the folder's direct children are listed. That is enough to find the item and keeps
        // a file of the same name deeper down from matching.
        auto walk = platform::FileManager::defaultManager()->enumerator(
            URL::fileURLWithPath(folder, true), {platform::NSURLIsDirectoryKey},
            platform::skipsSubdirectoryDescendants);
        // The name is compared exactly, so a neighbour that differs only in case is passed over.
        // The walk ends either there or when the listing runs out.
        while (walk)
            if (auto url = walk->nextObject(); !url) {
                break;
            } else if (walk->lastName() == name) {
                tessaly::ScanEntryFields fields;
                fields.state = 1;
                fields.title = name;
                fields.size = size;
                auto e = tessaly::makeScanEntry(*url, std::move(fields));
                EntriesByPath::shared().remember(e);
                return e;
            }
        // This marks the test as failed but does not stop it, so a plain entry is returned to keep
        // the caller from working with a null pointer.
        ADD_FAILURE() << "not listed: " << path;
        return entry(path, 1, size);
    }
};

}  // namespace

// The in-process half removes the name the scan listed exactly: a ticked item gone since the
// scan is "gone", and what now folds like its name stays.
TEST_F(CleanListedTest, ATickedNameThatWentAwayNeverStandsForItsTwin) {
    for (const auto& row : testsupport::caseTwins(home())) {
        SCOPED_TRACE(row.what);
        testsupport::makeListed(root(), row);
        // The entry has to be made while the listed name is still on disk; only then is the item
        // swapped for its twin.
        auto ticked = listed(row.listed, 6);
        testsupport::replaceByTwin(root(), row);
        // The single item is removed directly, without a run or a queue. It reports 1 here, where
        // the item fails.
        EXPECT_EQ(CleanService::deleteFile(ticked), 1);
        EXPECT_EQ(ticked->deleteStatus, kError);
        // Only the end of the text is looked for, because the name in front of it differs from row
        // to row.
        EXPECT_NE(ticked->deleteErrorDesc.find("” is gone"), std::string::npos)
            << ticked->deleteErrorDesc;
        EXPECT_TRUE(testsupport::twinIntact(root(), row));
        // The twin is cleared away so that the next row does not find it in the same home.
        testsupport::clearRow(root(), row);
    }
}

// A cache folder and a trash folder, each holding a bind mount: what lies on the mount stays,
// the rest goes and counts, and the folders are not reported as removed.
TEST_F(CleanListedTest, FoldersHoldingABindMountLoseAllButTheMount) {
    WITH_PRIVATE_MOUNTS({
        const std::string elsewhere = home() + "/Elsewhere";
        writeFile(elsewhere + "/precious", "precious");
        const std::string cache = home() + "/Library/Caches/com.example.app";
        const std::string trashed = home() + "/.Trash/Old Project";
        Entries ticked;
        for (const std::string& folder : {cache, trashed}) {
            // a and sub/b add up to 10 + 20 = 30 bytes, the size given to the entry below. The
            // file on the mount is not part of it.
            writeFile(folder + "/a", std::string(10, 'a'));
            writeFile(folder + "/sub/b", std::string(20, 'b'));
            mkdir(folder + "/sub/mounted");
            // The test stops if the mount fails: sub/mounted would then be an ordinary empty
            // directory and the checks below would prove nothing.
            ASSERT_TRUE(testsupport::bindMount(root(), elsewhere, folder + "/sub/mounted"));
            // The folder is listed only after its files and the mount are in place, so the entry
            // describes it in this state.
            ticked.push_back(listed(folder, 30));
        }
        auto run = makeRun(CleanServiceType::Common, {category(1, ticked)});
        CleanService::selectCategorys(run->cleanCategorys, *run);
        CleanService::deleteFiles(run);

        EXPECT_EQ(run->commonDeleteSize, 2 * 30);
        EXPECT_EQ(run->commonDeleteFinishCount, 0);
        for (const auto& e : ticked) EXPECT_EQ(e->deleteStatus, kError) << e->url.path();
        for (const std::string& folder : {cache, trashed}) {
            EXPECT_FALSE(exists(folder + "/a"));
            EXPECT_FALSE(exists(folder + "/sub/b"));
            // Reading through the mount point shows both that the mount is still there and that
            // the file behind it was not touched.
            EXPECT_EQ(read(folder + "/sub/mounted/precious"), "precious");
        }
        EXPECT_EQ(read(elsewhere + "/precious"), "precious");
    });
}
