// The junk-category pruning and the completion of a run, on the test's thread.
#include <gtest/gtest.h>

#include "Tessaly/Scan/LargeAndOldFile/LargeAndOldFileService.h"
#include "tests/Tessaly/Clean/CleanFixture.h"

using namespace cleantest;

namespace {

// Sets delete outcomes on hand-built trees and then checks what a run makes of them. The pruning
// tests go through prune, which calls sortCategory and deletes nothing; the completion test drives
// the count of finished halves by hand. The last three tests take the whole path instead: select,
// deleteFiles, then the finish that the receiver got. Trees are held by shared pointers, so a test
// keeps its own pointers to categories and entries and reads sizes, states and positions from them
// after the run has changed them in place.
class HelperCleanServiceTest : public CleanFixture {
  protected:
    // A leaf with the outcome the halves left on it.
    std::shared_ptr<FileInformation> leaf(const std::string& name, Int state, Int status,
                                          Int64 size = 1, std::string desc = "") {
        auto e = entry(name, state, size);
        // Status and text are written straight onto the entry, so a test can pose any outcome,
        // even one left from an earlier run, without a deletion.
        e->deleteStatus = status;
        e->deleteErrorDesc = std::move(desc);
        return e;
    }

    // Gives back the leaves that failed and their joined texts. The run stays in run_, because the
    // pruned category list has to be read from its cleanCategorys; the next call replaces it.
    std::pair<Entries, std::string> prune(Categories categorys) {
        run_ = makeRun(CleanServiceType::Common, std::move(categorys));
        return run_->sortCategory(*run_);
    }

    std::shared_ptr<HelperCleanService> run_;
};

}  // namespace

TEST_F(HelperCleanServiceTest, PruningTakesOutWhatWasRemovedAndCollectsWhatWasNot) {
    {
        SCOPED_TRACE("empty list");
        auto [failed, text] = prune({});
        EXPECT_TRUE(failed.empty());
        EXPECT_EQ(text, "");
    }
    {
        SCOPED_TRACE("failed leaves in walk order, each text followed by a comma");
        auto c = category(1, {leaf("a", 1, kError, 1, "x"), leaf("b", 1, kSuccess),
                              leaf("c", 1, kError, 1, "y"), leaf("d", 1, kDeleting)});
        auto [failed, text] = prune({c});
        EXPECT_EQ(titles(failed), (std::vector<std::string>{"a", "c", "d"}));
        // One comma per failed leaf, even when it has no text: "x," and "y," and then a bare ","
        // for d, which was left at kDeleting.
        EXPECT_EQ(text, "x,y,,");
        EXPECT_EQ(titles(c->childrens), (std::vector<std::string>{"a", "c", "d"}));
    }
    {
        SCOPED_TRACE("nothing failed");
        auto c = category(1, {leaf("a", 1, kSuccess), leaf("b", 1, kSuccess)});
        auto [failed, text] = prune({c});
        EXPECT_TRUE(failed.empty());
        EXPECT_EQ(text, "");
        EXPECT_TRUE(c->childrens.empty());
        // The size is summed again from the children that remain, so an emptied category ends at
        // 0.
        EXPECT_EQ(c->size, 0);
    }
}

// A checked leaf that no pass reached is not taken for removed.
TEST_F(HelperCleanServiceTest, ACheckedLeafLeftAtNoneFailsAndStays) {
    auto y = leaf("d/y", 1, kNone, 6);
    auto d = entry("d", 1, 10, {leaf("d/x", 1, kSuccess, 4), y});
    auto c = category(1, {d, leaf("e", 1, kNone, 3)});
    auto [failed, text] = prune({c});
    EXPECT_EQ(titles(failed), (std::vector<std::string>{"d/y", "e"}));
    // Both leaves failed without a text, so just their two commas are left.
    EXPECT_EQ(text, ",,");
    EXPECT_EQ(titles(c->childrens), (std::vector<std::string>{"d", "e"}));
    EXPECT_EQ(titles(d->childrens), std::vector<std::string>{"d/y"});
    // Sizes are rebuilt from the bottom up: d keeps only d/y with 6 of its 10, and the category
    // then adds e, 6 + 3 = 9.
    EXPECT_EQ(d->size, 6);
    EXPECT_EQ(c->size, 9);
}

TEST_F(HelperCleanServiceTest, EntriesLeaveTheirParentsByLevel) {
    // A mixed entry stays, without its checked and removed children; its unchecked leaves were
    // never meant for removal and are not failures, whatever they hold from before.
    auto m = entry(
        "m", -1, 9,
        {leaf("m/1", 1, kSuccess, 2), leaf("m/2", 0, kNone, 3), leaf("m/3", 0, kError, 4, "old")});
    // A checked entry with one failed leaf stays, without its removed children; a checked
    // folder below it whose own status is not DeleteSuccess stays, emptied, with size 0.
    auto z = entry("f/z", 1, 5, {leaf("f/z/1", 1, kSuccess, 5)});
    // Without this status the case would not show that a folder below an entry is judged by its
    // own outcome, not by whether its leaves went.
    z->deleteStatus = kDeleting;
    auto f = entry("f", 1, 20, {leaf("f/x", 1, kSuccess, 4), leaf("f/y", 1, kError, 11, "no"), z});
    // A checked entry whose leaves all went leaves its category.
    auto g = entry("g", 1, 7, {leaf("g/1", 1, kSuccess, 7)});
    auto c = category(-1, {m, f, g});
    auto [failed, text] = prune({c});

    EXPECT_EQ(titles(failed), std::vector<std::string>{"f/y"});
    EXPECT_EQ(text, "no,");
    EXPECT_EQ(titles(c->childrens), (std::vector<std::string>{"m", "f"}));
    EXPECT_EQ(titles(m->childrens), (std::vector<std::string>{"m/2", "m/3"}));
    // Only m/1 with 2 bytes went, so 9 becomes 3 + 4 = 7.
    EXPECT_EQ(m->size, 7);
    EXPECT_EQ(titles(f->childrens), (std::vector<std::string>{"f/y", "f/z"}));
    // Both z and g lose their only leaf, yet g, directly in the category, goes, while z, inside f,
    // is held by its own status. Being a folder, z is not listed among the failures, where f/y
    // stands alone.
    EXPECT_TRUE(z->childrens.empty());
    EXPECT_EQ(z->size, 0);
    EXPECT_EQ(f->size, 11);
    // m with 7 and f with 11, where the emptied z adds nothing; g no longer counts.
    EXPECT_EQ(c->size, 18);
    EXPECT_EQ(c->state, 0);
    // Positions, parents and states are set all the way down.
    EXPECT_EQ(f->finderID(), 1);
    EXPECT_EQ(f->parentFinderID, 0);
    EXPECT_EQ(z->finderID(), 1);
    // After f/x went, z is second in f, hence finderID 1; its parent number 1 is the position of
    // f, second in the category after m.
    EXPECT_EQ(z->parentFinderID, 1);
    for (auto& e : {m, f, z, m->childrens[0], m->childrens[1], f->childrens[0]})
        EXPECT_EQ(e->state, 0) << e->title;
    // The digest takes the new parent and the size from before the resize.
    EXPECT_EQ(f->hashValueString(), "1:0:20:" + std::string(f->url.absoluteString()));
}

TEST_F(HelperCleanServiceTest, EmptiedCategoriesGoWhenTheyAskAndTheRestAreRenumbered) {
    {
        SCOPED_TRACE("the first asks: positions become finderIDs");
        auto gone = category(1, {leaf("a", 1, kSuccess)}, true, 5);
        auto kept = category(1, {leaf("b", 1, kError, 1, "e")}, true, 7);
        // This category had no children to begin with and goes like one that the run emptied.
        auto emptyChecked = category(-1, {}, true, 8);
        Categories list{gone, kept, emptyChecked};
        run_ = makeRun(CleanServiceType::Common, list);
        run_->sortCategory(*run_);
        ASSERT_EQ(run_->cleanCategorys.size(), 1u);
        EXPECT_EQ(run_->cleanCategorys[0], kept);
        // The only survivor moves from finderID 7 to position 0, and its entry's parent number
        // follows.
        EXPECT_EQ(kept->finderID(), 0);
        EXPECT_EQ(kept->childrens[0]->parentFinderID, 0);
    }
    {
        SCOPED_TRACE("the first does not ask: finderIDs stay, entries take positions");
        auto first = category(0, {leaf("q", 0, kNone)}, false, 5);
        auto gone = category(1, {leaf("a", 1, kSuccess)}, true, 6);
        auto last = category(1, {leaf("b", 1, kError)}, true, 9);
        run_ = makeRun(CleanServiceType::Common, {first, gone, last});
        run_->sortCategory(*run_);
        // The middle category still goes by its own flag; what the first category decides is the
        // renumbering.
        ASSERT_EQ(run_->cleanCategorys.size(), 2u);
        EXPECT_EQ(first->finderID(), 5);
        EXPECT_EQ(last->finderID(), 9);
        // The entry gets the position its category has now, 1 after the removal, and not the
        // finderID 9 that the category keeps.
        EXPECT_EQ(last->childrens[0]->parentFinderID, 1);
    }
}

TEST_F(HelperCleanServiceTest, AnUncheckedCategoryIsTidiedButNotSearched) {
    auto a = leaf("a", 1, kError, 3, "old");
    auto b = leaf("b", -1, kNone, 4);
    auto c = category(0, {a, b}, true, 2);
    // A size that the leaves do not add up to, so that 3 + 4 = 7 afterwards proves it is computed
    // anew even for an unchecked category.
    c->size = 100;
    auto [failed, text] = prune({c});
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(text, "");
    EXPECT_EQ(titles(c->childrens), (std::vector<std::string>{"a", "b"}));
    // The checked state and the old error of a did not make it a failure, since the category
    // itself is unchecked; the states are still reset.
    EXPECT_EQ(a->state, 0);
    EXPECT_EQ(b->state, 0);
    EXPECT_EQ(b->finderID(), 1);
    EXPECT_EQ(c->size, 7);
}

TEST_F(HelperCleanServiceTest, CompletionWaitsForBothHalves) {
    auto run = makeRun(CleanServiceType::Common, {});
    // Stands for one half already done, so that allFinish on its own must report nothing.
    run->cleanFinshCount = 1;
    run->allFinish();
    EXPECT_TRUE(receiver_->progress().empty());
    EXPECT_TRUE(receiver_->finishes().empty());
    // Raises the count from 1 to 2 and leads to the finish by itself, with no further call to
    // allFinish.
    run->commonFinish();
    EXPECT_EQ(receiver_->fractions(), std::vector<float>{0.75f});
    ASSERT_EQ(receiver_->finishes().size(), 1u);
    run->allFinish();  // count still 2: reported once only
    EXPECT_EQ(receiver_->finishes().size(), 1u);
}

// What the finish carries for the trees pruned by their scanners' updates: the update's bytes,
// failures and text (passed through with its own separators), status 3 when it reported
// failures, otherwise what the privileged half left.
TEST_F(HelperCleanServiceTest, FinishValuesOfTheScannerUpdates) {
    struct Case {
        const char* name;
        CleanServiceType type;
        Int64 bytes;
        std::vector<std::string> failed;
        std::string text;
        bool helperReached;
        Int wantStatus;
        std::string wantDesc;
    };
    const std::vector<Case> cases = {
        {"duplicates with two failures",
         CleanServiceType::Duplicate,
         30,
         {"a", "b"},
         "x\ny\n",
         true,
         kError,
         "x\ny\n"},
        {"similar images with two failures",
         CleanServiceType::Similar,
         0,
         {"a", "b"},
         "xy",
         true,
         kError,
         "xy"},
        {"duplicates, nothing failed, no helper",
         CleanServiceType::Duplicate,
         8,
         {},
         "",
         false,
         kError,
         "gone"},
        {"disk usage, nothing failed", CleanServiceType::AnalysisDisk, 12, {}, "", true, 0, ""},
        {"applications with a failure",
         CleanServiceType::Uninstall,
         5,
         {"a"},
         "z,",
         true,
         kError,
         "z,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A receiver per case, so the finish read below belongs to this run alone.
        auto receiver = std::make_shared<Receiver>();
        // The 99 equals none of the bytes in the table, so a finish that took its size from the
        // tree would be noticed.
        auto first = category(1, {locked("h", 1, 99)});
        auto feature = std::make_shared<FeatureInformation>(3, 1, platform::Image(), "Apps", "",
                                                            Categories{first}, nullptr, std::any());
        auto replaced = Categories{category(0, {})};
        std::shared_ptr<CategoryInformation> argument;
        HelperCleanService::setPostCleanUpdate(c.type, [&](HelperCleanService& run) {
            argument = run.cleanCategorys.front();
            HelperCleanService::PostCleanResult r;
            r.size = c.bytes;
            for (auto& t : c.failed) r.errorFiles.push_back(entry(t, 1));
            r.desc = c.text;
            // Only this case hands back a list of its own; for the others the finish must carry
            // the categories the run started with.
            if (c.type == CleanServiceType::Uninstall) r.categorys = replaced;
            return r;
        });
        FakeHelper helper;
        if (c.helperReached)
            helper.install();
        else
            helper.installUnreachable("gone");
        auto run = std::make_shared<HelperCleanService>(receiver, c.type, Categories{first});
        run->featureInformation = feature;
        CleanService::selectCategorys(run->cleanCategorys, *run);
        CleanService::deleteFiles(run);

        auto fin = receiver->finish();
        // The update sees the very category object of the run, not a copy.
        EXPECT_EQ(argument, first);
        EXPECT_EQ(fin.size, c.bytes);  // the update's count, not the run's
        EXPECT_EQ(titles(fin.errorFiles), c.failed);
        EXPECT_EQ(fin.status, c.wantStatus);
        EXPECT_EQ(fin.desc, c.wantDesc);
        EXPECT_EQ(fin.categorys,
                  c.type == CleanServiceType::Uninstall ? replaced : Categories{first});
        // The update is registered by type, not on the run, and holds references to locals of this
        // turn of the loop, so it must be taken out before they go.
        HelperCleanService::setPostCleanUpdate(c.type, nullptr);
    }
}

// The large-and-old tree with its own update: entries meant for the helper, which cannot be
// had, come back as failures with the reason, which the finish gives once.
TEST_F(HelperCleanServiceTest, LargeAndOldRunWithoutHelper) {
    writeFile(path("big"), std::string(9, 'b'));
    // One entry for each way through: big is removed by the run itself, l1 and l2 need the helper,
    // and off is unchecked.
    auto all = category(
        1, {entry("big", 1, 9), locked("l1", 1, 3), locked("l2", 1, 4), entry("off", 0, 5)});
    auto run = makeRun(CleanServiceType::LargeAndOldFile, {all});
    CleanService::selectLargeAndOldCategorys(all, *run);
    CleanService::deleteFiles(run);

    auto fin = receiver_->finish();
    const std::string t = HelperCleanService::noHelperText;
    EXPECT_EQ(fin.status, kError);
    // Two leaves failed for the same reason, but the text appears once, unlike the comma-joined
    // texts of the junk pruning.
    EXPECT_EQ(fin.desc, t);
    auto failed = titles(fin.errorFiles);
    // Sorted because the order of the failures is not part of what is checked.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"l1", "l2"}));
    EXPECT_EQ(fin.size, 9);
    EXPECT_FALSE(exists(path("big")));
    // Only big left the tree; the two failures and the unchecked entry remain.
    EXPECT_EQ(titles(all->childrens).size(), 3u);
}

// The disk-usage tree with its own update: the helper's failure is given once there too.
TEST_F(HelperCleanServiceTest, DiskUsageRunWithoutHelper) {
    writeFile(path("root/a"), std::string(5, 'a'));
    writeFile(path("root/c"), std::string(3, 'c'));
    // a can go without the helper, b needs it, and c is unchecked, so its file must survive.
    auto a = entry("root/a", 1, 5), b = locked("root/b", 1, 7), c = entry("root/c", 0, 3);
    auto root = entry("root", -1, 15, {a, b, c});
    auto all = category(1, {root});
    auto run = makeRun(CleanServiceType::AnalysisDisk, {all});
    CleanService::selectDiskAnalysis(all, *run);
    CleanService::deleteFiles(run);

    auto fin = receiver_->finish();
    EXPECT_EQ(fin.status, kError);
    EXPECT_EQ(fin.desc, HelperCleanService::noHelperText);
    EXPECT_EQ(titles(fin.errorFiles), std::vector<std::string>{"root/b"});
    // Only a counts; the 7 bytes of b were not freed.
    EXPECT_EQ(fin.size, 5);
    EXPECT_FALSE(exists(path("root/a")));
    EXPECT_TRUE(exists(path("root/c")));
    // b stays because it failed and c because it was not selected, so the mixed root loses just a.
    EXPECT_EQ(titles(root->childrens), (std::vector<std::string>{"root/b", "root/c"}));
}
