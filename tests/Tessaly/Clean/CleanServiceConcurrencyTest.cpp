// Runs through the entry points, on the global queue: which thread reports what, runs that
// cannot be completed, several runs at once, and a clean of a scanned fixture.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "Platform/Foundation/Digest.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Tessaly/Clean/KeepRule.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Scan/MasterScan/EmailScanService.h"
#include "tests/Tessaly/Clean/CleanFixture.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

using namespace cleantest;

namespace {

// Start is one way to launch a run that reports to a given receiver, so a test can hold its
// launches in a table and put them through the same checks. The tests start runs through
// CleanService, block in waitFinish, and then read the receiver's records and the disk.
class CleanRunTest : public CleanFixture {
  protected:
    using Start = std::function<void(const std::shared_ptr<Receiver>&)>;

    // Every update the entry points need, for trees of any kind.
    static void installFakeUpdates() {
        // These updates leave the tree alone and return an empty result, so a tree without the
        // shape a real update works on can still reach its finish. Slots are process-wide;
        // resetSlots clears them in SetUp and TearDown, which keeps the fakes out of other tests.
        for (auto type : {CleanServiceType::Duplicate, CleanServiceType::Similar,
                          CleanServiceType::Uninstall, CleanServiceType::AnalysisDisk})
            HelperCleanService::setPostCleanUpdate(
                type, [](HelperCleanService&) { return HelperCleanService::PostCleanResult{}; });
    }
};

}  // namespace

// Nothing to send: the whole run, finish included, happens on the run's own task.
TEST_F(CleanRunTest, ARunWithNothingSelectedReportsFromItsTask) {
    installFakeUpdates();
    // The applications and disk usage starts pass this feature. A null one would end the
    // applications run at once with status 3, as RunsThatCannotBeCompletedFinishAtOnce shows.
    auto feature = std::make_shared<FeatureInformation>(1, 1, platform::Image(), "F", "",
                                                        Categories{}, nullptr, std::any());
    const std::vector<std::pair<const char*, Start>> starts = {
        {"junk",
         [&](auto r) {
             // The entry is ticked but its category has state 0, and for a junk run that counts as
             // nothing selected.
             CleanService::cleanCategorys({category(0, {entry("a", 1)})}, CleanServiceType::Common,
                                          r, nullptr);
         }},
        {"applications",
         [&](auto r) {
             CleanService::cleanCategorys({category(0, {})}, CleanServiceType::Uninstall, r,
                                          feature);
         }},
        {"disk usage",
         [&](auto r) {
             // The reverse of the junk case: the category is ticked, its entry is not.
             CleanService::cleanDiskAnalysis(category(1, {entry("root", 0)}),
                                             CleanServiceType::AnalysisDisk, r, feature);
         }},
        {"duplicates",
         [&](auto r) {
             // Group and member are both unticked; the ticked category above them does not select
             // them.
             CleanService::cleanDuplicateAndSimilarCategorys(
                 category(1, {entry("g", 0, 1, {entry("g/1", 0)})}), CleanServiceType::Duplicate,
                 r);
         }},
        {"large and old",
         [&](auto r) {
             // State -1 means partly ticked. On an entry without children there is no ticked item
             // below it, so nothing is selected.
             CleanService::cleanLargeAndOldCategorys(category(1, {entry("a", -1)}),
                                                     CleanServiceType::LargeAndOldFile, r);
         }},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        // Each start needs a new receiver: waitFinish returns as soon as one finish is stored, so
        // a reused one would return at once with the previous run's record.
        auto r = std::make_shared<Receiver>();
        start(r);
        ASSERT_TRUE(r->waitFinish());
        auto fin = r->finish();
        // A run reports 0 when nothing failed; kSuccess (2) does not appear here. A receiver
        // without a finish would give -1, so 0 cannot come from an empty record.
        EXPECT_EQ(fin.status, 0);
        EXPECT_EQ(fin.size, 0);
        EXPECT_TRUE(fin.errorFiles.empty());
        EXPECT_EQ(fin.desc, "");
        auto progress = r->progress();
        ASSERT_EQ(progress.size(), 3u);
        // Comparing floats exactly works here because 0.25, 0.5 and 0.75 have exact binary forms.
        EXPECT_EQ(r->fractions(), (std::vector<float>{0.25f, 0.5f, 0.75f}));
        // The finish comes from a thread other than the test's, and the loop below ties each
        // progress report to that same thread.
        EXPECT_NE(fin.thread, std::this_thread::get_id());
        for (auto& p : progress) EXPECT_EQ(p.thread, fin.thread);
    }
}

// However the boxes of a group are ticked, one copy stays: with every member ticked the first
// of the group, unticked, named in the finish and not failed; a first member ticked alone goes,
// its copy staying. The update then drops groups left with one member.
TEST_F(CleanRunTest, EveryGroupKeepsACopy) {
    for (const char* n : {"a1", "a2", "b1", "b2", "b3", "c1", "c2", "d1", "d2", "e1", "e2"})
        writeFile(path(n), "same");
    // Only the members exist on disk; a to e are groups in the tree alone. Group b is marked -1
    // although its three members are ticked, so the rule has to look at the members and not at the
    // group's state. The category's state 0 does not hold back a duplicate run, unlike a junk run.
    auto all = category(0, {entry("a", 1, 2, {entry("a1", 1), entry("a2", 1)}),
                            entry("b", -1, 3, {entry("b1", 1), entry("b2", 1), entry("b3", 1)}),
                            entry("c", -1, 2, {entry("c1", 0), entry("c2", 1)}),
                            entry("d", 0, 2, {entry("d1", 0), entry("d2", 0)}),
                            entry("e", -1, 2, {entry("e1", 1), entry("e2", 0)})});
    auto r = std::make_shared<Receiver>();
    // installFakeUpdates is not called here, because the test also checks how the update trims the
    // groups.
    CleanService::cleanDuplicateAndSimilarCategorys(all, CleanServiceType::Duplicate, r);
    ASSERT_TRUE(r->waitFinish());
    auto fin = r->finish();
    for (const char* n : {"a1", "b1", "c1", "d1", "d2", "e2"}) EXPECT_TRUE(exists(path(n))) << n;
    for (const char* n : {"a2", "b2", "b3", "c2", "e1"}) EXPECT_FALSE(exists(path(n))) << n;
    EXPECT_EQ(fin.status, 0);
    EXPECT_TRUE(fin.errorFiles.empty());
    // The size adds up the entries' own sizes, 1 each by default, not bytes on disk: a2, b2, b3,
    // c2 and e1 make 5, while their files hold 4 bytes each.
    EXPECT_EQ(fin.size, 5);
    // A kept copy gets a line in the description, in group order, yet the status stays 0 and
    // errorFiles stays empty: keeping is a note, not a failure.
    EXPECT_EQ(fin.desc, path("a1") + " kept: every copy of its group was ticked\n" + path("b1") +
                            " kept: every copy of its group was ticked\n");
    // Groups a, b, c and e are down to a1, b1, c1 and e2 and drop out. The remaining group was
    // built with the title "d", so "d1" is set by the run.
    ASSERT_EQ(all->childrens.size(), 1u);  // only d is still a group, titled by its first
    EXPECT_EQ(all->childrens[0]->title, "d1");
}

// A duplicate goes only while a copy that stays still holds the group's content: with its
// twin rewritten or gone since the scan it stays, failed with the reason.
TEST_F(CleanRunTest, ADuplicateGoesOnlyWhileItsTwinHoldsTheGroupsContent) {
    // The digest of the text both files are written with, in the lower-case hex form the group
    // carries.
    const auto digest = platform::md5Digest("same");
    const std::string md5 = platform::hexLower(digest.data(), digest.size());
    // The change is applied between building the tree and starting the run; removed says whether
    // t2, the ticked copy, is expected to go.
    struct Case {
        const char* name;
        std::function<void()> change;
        bool removed;
    };
    // "sane" is as long as "same", so comparing sizes alone could not tell the rewritten twin from
    // the scanned one.
    const std::vector<Case> cases = {
        {"twin as scanned", [] {}, true},
        {"twin rewritten", [&] { writeFile(path("t1"), "sane"); }, false},
        {"twin gone", [&] { root().remove(path("t1")); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew each round, since the case before may have removed t2 or
        // changed t1. This must come before entry(), which records the items as they are at that
        // moment.
        writeFile(path("t1"), "same");
        writeFile(path("t2"), "same");
        auto group = entry("g", -1, 8, {entry("t1", 0, 4), entry("t2", 1, 4)});
        // The digest gives the run the content that t1 must still hold before t2 may go.
        group->attachInformation = tessaly::duplicate_detail::GroupDigest{md5, false};
        auto all = category(0, {group});
        // The change has to follow entry(); made earlier, the rewritten twin would itself be
        // recorded as the scanned state.
        c.change();
        auto r = std::make_shared<Receiver>();
        CleanService::cleanDuplicateAndSimilarCategorys(all, CleanServiceType::Duplicate, r);
        ASSERT_TRUE(r->waitFinish());
        auto fin = r->finish();
        EXPECT_EQ(exists(path("t2")), !c.removed);
        // The one failure is t2, which stays on disk; a single failed file is enough to turn the
        // status to 3.
        EXPECT_EQ(fin.status, c.removed ? 0 : 3);
        EXPECT_EQ(fin.errorFiles.size(), c.removed ? 0u : 1u);
        if (!c.removed) {
            // The finish ends each reason with a line break. The member's own deleteErrorDesc has
            // none, as the next test's text shows.
            EXPECT_EQ(fin.desc,
                      "not removed: no other copy of its group is left as the scan saw it\n");
        }
    }
}

// Similar pictures share no content that could be compared: a ticked picture goes only while
// an unticked one of its group is still the picture the scan saw; the first ticked alone goes.
TEST_F(CleanRunTest, ASimilarPictureGoesOnlyWhileAnUntickedCopyIsAsScanned) {
    const std::string why = "not removed: no other copy of its group is left as the scan saw it";
    struct Case {
        const char* name;
        std::vector<Int> ticks;            // p1, p2, p3; empty: as `select all` ticks them
        std::vector<const char*> changed;  // removed after the scan ("+" first: replaced)
        std::vector<bool> left;            // p1, p2, p3 on disk afterwards
    };
    // What counts is an unticked copy in its scanned state, not just a file at its path: with p1
    // replaced, p1 is still on disk, yet p2 and p3 stay. With every member ticked, p1 is the one
    // to keep; once it is gone, p2 and p3 cannot vouch for each other because both are ticked, so
    // both stay.
    const std::vector<Case> cases = {
        {"select all, the kept picture as scanned", {}, {}, {true, false, false}},
        {"select all, the kept picture deleted after the scan", {}, {"p1"}, {false, true, true}},
        {"select all, the kept picture replaced", {}, {"+p1"}, {true, true, true}},
        {"every member ticked, the first deleted", {1, 1, 1}, {"p1"}, {false, true, true}},
        {"only a copy ticked, the unticked ones gone",
         {0, 0, 1},
         {"p1", "p2"},
         {false, false, true}},
        {"the first ticked alone", {1, 0, 0}, {}, {false, true, true}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps the files left by one case out of the next.
        const std::string dir = "case" + std::to_string(n++) + "/";
        Entries members;
        // Each picture has different content, so no shared digest could pair them. "picture 0" is
        // 9 bytes, which gives the entry size 9 and the group size 27.
        for (int i = 0; i < 3; ++i) {
            const std::string name = dir + "p" + std::to_string(i + 1) + ".jpg";
            writeFile(path(name), "picture " + std::to_string(i));
            auto m = entry(name, c.ticks.empty() ? 0 : c.ticks[static_cast<size_t>(i)], 9);
            m->scanRecord = *platform::scanRecordAt(path(name));
            members.push_back(m);
        }
        // Listed with the representative first, not in path order.
        auto all = category(0, {entry("g", -1, 27, {members[1], members[0], members[2]})});
        // The keep rule ticks p2 and p3 and leaves p1, although p2 is listed first. With explicit
        // ticks the group's state is set by hand: 1 when all three are ticked, otherwise -1.
        if (c.ticks.empty())
            tessaly::keep_rule::tickAllButKept(*all);
        else
            all->childrens[0]->state = c.ticks == std::vector<Int>{1, 1, 1} ? 1 : -1;
        // The name is copied into a string because the leading "+" is cut off before the path is
        // built.
        for (std::string name : c.changed) {
            const bool replace = name.front() == '+';
            if (replace) name.erase(0, 1);
            // Removed in both kinds of change; a replacement is then created with other text of
            // another length, 15 bytes instead of 9.
            root().remove(path(dir + name + ".jpg"));
            if (replace) writeFile(path(dir + name + ".jpg"), "another picture");
        }
        auto r = std::make_shared<Receiver>();
        CleanService::cleanDuplicateAndSimilarCategorys(all, CleanServiceType::Similar, r);
        ASSERT_TRUE(r->waitFinish());
        auto fin = r->finish();
        size_t failed = 0;
        for (int i = 0; i < 3; ++i) {
            const auto& m = members[static_cast<size_t>(i)];
            EXPECT_EQ(exists(m->url.path()), c.left[static_cast<size_t>(i)]) << m->title;
            // With no explicit ticks, select all has ticked everything but p1, hence i > 0.
            const bool ticked = c.ticks.empty() ? i > 0 : c.ticks[static_cast<size_t>(i)] == 1;
            // When every member is ticked, p1 is held back as the kept copy, so its staying would
            // not be a failure.
            const bool kept = c.ticks == std::vector<Int>{1, 1, 1} && i == 0;
            if (ticked && !kept && exists(m->url.path())) {
                // A ticked picture still on disk must be a reported failure. For example, with p1
                // deleted after select all, p2 and p3 give two failures and status 3; with p1
                // untouched there are none and the status is 0.
                ++failed;
                EXPECT_EQ(m->deleteErrorDesc, why) << m->title;
            }
        }
        EXPECT_EQ(fin.errorFiles.size(), failed);
        EXPECT_EQ(fin.status, failed ? 3 : 0);
    }
}

// The helper's answer on a thread of its own: the completion moves there with it.
TEST_F(CleanRunTest, TheHelpersAnswerCompletesTheRunOnItsThread) {
    writeFile(path("mine"), "m");
    // The file belongs to the test's own account like the other one; what sends it to the helper
    // is the locked() entry, whose canDelete is false.
    writeFile(path("root-owned"), "r");
    FakeHelper helper;
    helper.install(FakeHelper::removeAll, true);
    auto r = std::make_shared<Receiver>();
    CleanService::cleanCategorys({category(1, {entry("mine", 1), locked("root-owned", 1)})},
                                 CleanServiceType::Common, r, nullptr);
    ASSERT_TRUE(r->waitFinish());
    auto fin = r->finish();
    auto progress = r->progress();
    ASSERT_EQ(progress.size(), 3u);
    // The fake notes its thread before it answers, so the value is set by the time the finish
    // arrives. The first two reports come from the run's task; the third, like the finish, comes
    // from the helper's thread.
    EXPECT_EQ(fin.thread, helper.answerThread());
    EXPECT_EQ(progress[2].thread, helper.answerThread());
    EXPECT_EQ(progress[0].thread, progress[1].thread);
    EXPECT_NE(progress[1].thread, helper.answerThread());
    EXPECT_NE(progress[0].thread, std::this_thread::get_id());
    EXPECT_EQ(fin.status, 0);
    // One byte removed by the run itself and one by the helper: both parts go into a single total.
    EXPECT_EQ(fin.size, 2);
    EXPECT_FALSE(exists(path("mine")));
    EXPECT_FALSE(exists(path("root-owned")));
}

// A run that has nothing its update could work on ends at once with status 3, before anything
// is removed.
TEST_F(CleanRunTest, RunsThatCannotBeCompletedFinishAtOnce) {
    // This file is named by the applications case, ticked and present, so its survival there shows
    // that the run stopped before removing anything.
    writeFile(path("a"), "a");
    const std::vector<std::tuple<const char*, Start, std::string>> cases = {
        {"large and old without a category",
         [&](auto r) {
             CleanService::cleanCategorys({}, CleanServiceType::LargeAndOldFile, r, nullptr);
         },
         HelperCleanService::noCategoryText},
        {"disk usage without a category",
         [&](auto r) {
             CleanService::cleanDiskAnalysis(nullptr, CleanServiceType::AnalysisDisk, r, nullptr);
         },
         HelperCleanService::noCategoryText},
        {"applications without a feature",
         [&](auto r) {
             CleanService::cleanCategorys({category(1, {entry("a", 1)})},
                                          CleanServiceType::Uninstall, r, nullptr);
         },
         HelperCleanService::noFeatureText},
    };
    for (const auto& [name, start, text] : cases) {
        SCOPED_TRACE(name);
        auto r = std::make_shared<Receiver>();
        start(r);
        ASSERT_TRUE(r->waitFinish());
        auto fin = r->finish();
        EXPECT_EQ(fin.status, kError);
        EXPECT_EQ(fin.desc, text);
        EXPECT_EQ(fin.size, 0);
        EXPECT_TRUE(fin.errorFiles.empty());
        // A normal run reports three fractions, even with nothing selected; these runs end before
        // the first.
        EXPECT_TRUE(r->progress().empty());
        EXPECT_TRUE(exists(path("a")));
    }
    {
        SCOPED_TRACE("junk with an empty list is a normal run");
        auto r = std::make_shared<Receiver>();
        // An empty list is refused for large and old files but accepted for junk, which finishes
        // with status 0 and an empty list.
        CleanService::cleanCategorys({}, CleanServiceType::Common, r, nullptr);
        ASSERT_TRUE(r->waitFinish());
        EXPECT_EQ(r->finish().status, 0);
        EXPECT_TRUE(r->finish().categorys.empty());
    }
}

// The runs have a tree and a receiver each but share one helper, which answers every request from
// a new thread. The loop starts them without waiting, so they can overlap.
TEST_F(CleanRunTest, RunsOverSeparateTreesGoOnAtTheSameTime) {
    FakeHelper helper;
    helper.install(FakeHelper::removeAll, true);
    constexpr int kRuns = 6;
    std::vector<std::shared_ptr<Receiver>> receivers;
    for (int i = 0; i < kRuns; ++i) {
        const std::string d = "run" + std::to_string(i);
        for (int j = 0; j < 5; ++j) writeFile(path(d + "/f" + std::to_string(j)), "12");
        writeFile(path(d + "/keep"), "k");
        writeFile(path(d + "/sys"), "s");
        Entries listed;
        for (int j = 0; j < 5; ++j) listed.push_back(entry(d + "/f" + std::to_string(j), 1, 2));
        // The folder is partly ticked because "keep" is not, so it has to stay and lose just its
        // ticked children.
        auto folder = entry(d, -1, 11, listed);
        folder->childrens.push_back(entry(d + "/keep", 0, 1));
        folder->childrens.push_back(locked(d + "/sys", 1, 1));
        receivers.push_back(std::make_shared<Receiver>());
        CleanService::cleanCategorys({category(-1, {folder})}, CleanServiceType::Common,
                                     receivers.back(), nullptr);
    }
    // Waiting is left to a second loop; a wait inside the first would make the runs go one after
    // another.
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(receivers[i]->waitFinish());
        auto fin = receivers[i]->finish();
        EXPECT_EQ(fin.status, 0);
        // Five files of 2 and the helper's "sys" of 1 make 11; "keep" does not count.
        EXPECT_EQ(fin.size, 11);
        const std::string d = "run" + std::to_string(i);
        EXPECT_TRUE(exists(path(d + "/keep")));
        EXPECT_FALSE(exists(path(d + "/sys")));
        EXPECT_FALSE(exists(path(d + "/f0")));
        ASSERT_EQ(fin.categorys.size(), 1u);
        ASSERT_EQ(fin.categorys[0]->childrens.size(), 1u);
        EXPECT_EQ(titles(fin.categorys[0]->childrens[0]->childrens),
                  std::vector<std::string>{d + "/keep"});
    }
}

namespace {

// A scan of fixture folders by the mail scanner (its plain categories list what lies directly
// in their roots), then a clean of what the user checked.
class ScannedCleanTest : public scantest::ScanFixture {
  protected:
    // This fixture builds on ScanFixture, not CleanFixture, so it has to clear the shared helper
    // client itself, before and after each test.
    void SetUp() override {
        ScanFixture::SetUp();
        tessaly::PrivilegeHelper::setShardForTesting(nullptr);
    }
    void TearDown() override {
        tessaly::PrivilegeHelper::setShardForTesting(nullptr);
        ScanFixture::TearDown();
    }

    // Every item below a logical folder (lstat, links not followed), by logical path.
    std::set<std::string> listing(const std::string& logical) const {
        std::set<std::string> out;
        std::function<void(const std::string&)> walk = [&](const std::string& l) {
            DIR* dir = ::opendir(host(l).c_str());
            // A folder that is missing or cannot be opened adds nothing below it, so a removed
            // folder simply vanishes from the listing.
            if (!dir) return;
            while (dirent* d = ::readdir(dir)) {
                std::string name = d->d_name;
                // Without this the walk would enter the folder itself and its parent again and
                // never end.
                if (name == "." || name == "..") continue;
                std::string child = l + "/" + name;
                out.insert(child);
                struct stat st;
                // lstat describes the link itself, so a link to a folder is listed but not
                // entered. With stat, the files behind docs-link would show up a second time under
                // the link's path.
                if (::lstat(host(child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(child);
            }
            ::closedir(dir);
        };
        walk(logical);
        return out;
    }
};

}  // namespace

TEST_F(ScannedCleanTest, ACleanRemovesExactlyTheCheckedItems) {
    const std::string logs = home() + "/Library/Logs", other = home() + "/Other";
    writeFile(logs + "/old.log", std::string(100, 'o'));
    writeFile(logs + "/keep.log", std::string(50, 'k'));
    writeFile(logs + "/App/a.log", std::string(30, 'a'));
    writeFile(logs + "/App/b/c.log", std::string(20, 'c'));
    writeFile(home() + "/Documents/important/doc.txt", std::string(40, 'd'));
    // Two links lead to the same folder outside the cleaned ones, one inside App and one directly
    // in Logs. Removing them must take the links and leave the document behind them.
    symlink(logs + "/App/to-documents", home() + "/Documents/important");
    symlink(logs + "/docs-link", home() + "/Documents/important");
    writeFile(other + "/x.tmp", std::string(10, 'x'));
    writeFile(other + "/y.tmp", std::string(10, 'y'));

    auto f = feature(7);
    auto logCategory = category(f, {logs});
    auto otherCategory = category(f, {other});
    scantest::Recorder rec(mainThread_);
    tessaly::EmailScanService::scanEmailJunk(f, rec.onProgress(), rec.onPercent(),
                                             rec.onSingleDone(), rec.onJunkDone(), dispatch_);
    finish(rec);
    // As the application does: the results go into their categories.
    for (auto& [index, result] : rec.junk) {
        // The scan's results are keyed by the category's position in the feature, which is how
        // each list finds its category.
        auto& c = f->categoryInfo[static_cast<size_t>(index)];
        c->childrens = result.first;
        for (auto& e : c->childrens) e->setParentCategoryInfo(c);
    }
    auto named = [](const std::shared_ptr<CategoryInformation>& c, const std::string& title) {
        for (auto& e : c->childrens)
            if (e->title == title) return e;
        // The empty pointer is spelled out with its type because a lambda's returns must agree on
        // one type; a bare nullptr would not compile.
        return std::shared_ptr<FileInformation>();
    };
    // These checks show that the scan really listed the items; otherwise a clean could seem right
    // merely because an item was never offered.
    ASSERT_NE(named(logCategory, "App"), nullptr);
    ASSERT_NE(named(logCategory, "docs-link"), nullptr);
    ASSERT_EQ(otherCategory->childrens.size(), 2u);

    // Checked: old.log, the App folder (with a link inside it), the link docs-link and all of
    // Other; unchecked: keep.log.
    for (auto& e : logCategory->childrens) e->state = e->title == "keep.log" ? 0 : 1;
    logCategory->state = -1;
    for (auto& e : otherCategory->childrens) e->state = 1;
    otherCategory->state = 1;
    // Summed before the clean, since the run takes removed entries out of these lists. Only
    // top-level entries are added, so what lies inside App counts through the folder's own size.
    Int64 checkedBytes = 0;
    for (auto& c : f->categoryInfo)
        for (auto& e : c->childrens)
            if (e->state == 1) checkedBytes += e->size;

    std::set<std::string> before = listing(home());
    std::set<std::string> expected = before;
    // erase returns the next position, so the iterator moves on by erase or by std::next, never
    // both.
    for (auto it = expected.begin(); it != expected.end();) {
        const std::string& p = *it;
        // rfind with position 0 tests for a prefix. "/App" without a closing slash covers the
        // folder itself and its contents; "/" after Other covers its contents but leaves the
        // folder, a scan root, expected to stay.
        bool selected = p == logs + "/old.log" || p == logs + "/docs-link" ||
                        p.rfind(logs + "/App", 0) == 0 || p.rfind(other + "/", 0) == 0;
        it = selected ? expected.erase(it) : std::next(it);
    }

    auto r = std::make_shared<Receiver>();
    CleanService::cleanCategorys(f->categoryInfo, CleanServiceType::Common, r, f);
    ASSERT_TRUE(r->waitFinish());
    auto fin = r->finish();
    EXPECT_EQ(fin.status, 0) << fin.desc;
    EXPECT_EQ(fin.size, checkedBytes);
    // The file contents alone come to 170 bytes; the bound is a minimum, leaving room for sizes
    // counted for links and folders. It also keeps the equality above from passing with both sides
    // at 0.
    EXPECT_GE(checkedBytes, 100 + 30 + 20 + 10 + 10);
    EXPECT_TRUE(fin.errorFiles.empty());

    // Comparing the whole home folder catches errors both ways: a checked item left behind and an
    // unchecked one lost.
    EXPECT_EQ(listing(home()), expected);
    // The listing compares names alone, so the document's bytes are checked separately.
    EXPECT_EQ(read(home() + "/Documents/important/doc.txt"), std::string(40, 'd'));
    EXPECT_EQ(titles(logCategory->childrens), std::vector<std::string>{"keep.log"});
    EXPECT_TRUE(otherCategory->childrens.empty());
}
