// Type look-up, bucketing and the update after a clean, on trees built in memory.
#include <gtest/gtest.h>

#include <optional>

#include "Tessaly/Model/ModuleInformation.h"
#include "tests/Tessaly/Scan/LargeAndOldFile/LargeAndOldTree.h"

using namespace largeold;
using platform::Date;
using tessaly::DeleteStatus;

namespace {

// Calls the service's type look-up, filing and clean update directly on a tree in memory, with no
// files or scan thread. scanned() files an entry as a scan does; a test then sets states and
// delete results, or moves the clock, and calls sortCategory. The checks compare three views that
// must agree: the "All" list, the buckets, and the bucket map each entry carries. Clock, content
// types and size limits are global, so TearDown puts them back.
const Date kNow(1800000000);

class LargeAndOldTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reads now_ at each call, so a test moves time by assigning to it. It captures the
        // fixture, so TearDown has to remove it.
        platform::setWallClock([this] { return now_; });
        // The module comes first because the feature takes it as an argument; the feature is added
        // to the module's list afterwards.
        module_ = std::make_shared<tessaly::ModuleInformation>(
            0, "Cleanup", "Cleanup", platform::Image(), "", "1.0",
            std::vector<std::shared_ptr<FeatureInformation>>{});
        feature_ = std::make_shared<FeatureInformation>(
            5, 1, platform::Image(), "Large & Old Files", "",
            std::vector<std::shared_ptr<CategoryInformation>>{}, module_, std::any());
        module_->featureInfo.push_back(feature_);
        all_ = addAllCategory(feature_);
    }

    void TearDown() override {
        platform::setWallClock({});
        platform::setContentTypeTreeProvider({});
        // The limits are static in the service and would carry over into later tests. These values
        // are 500 MiB and 100 MiB.
        Service::setHugeSize(524288000);
        Service::setAverageSize(104857600);
    }

    static std::shared_ptr<FileInformation> entry(const std::string& name, Int64 size,
                                                  Date date = kNow) {
        // The path need not exist: the type look-up goes by file name through the provider set in
        // the test.
        return std::make_shared<FileInformation>(
            0, 0, 0, name, platform::Image(), size, date,
            tessaly::URL::fileURLWithPath("/Users/alice/" + name, false), "", true, false,
            std::any(), Entries{}, nullptr, tessaly::rawValue(tessaly::FilesKind::File), 0,
            nullptr);
    }

    // Adds the entry to "All" the way a scan does, filed against the current clock.
    std::shared_ptr<FileInformation> scanned(const std::string& name, Int64 size,
                                             Date date = kNow) {
        auto e = entry(name, size, date);
        // The ID is the position the entry is about to get, so it must be read before the push
        // below.
        e->setFinderID(static_cast<Int>(all_->childrens.size()));
        e->setParentCategoryInfo(all_);
        // Read once, so the year, month and week limits are all measured from the same moment.
        Date now = Date::now();
        Service::addToChildrenCategory(all_, e, now.addingTimeInterval(-365 * Day),
                                       now.addingTimeInterval(-30 * Day),
                                       now.addingTimeInterval(-7 * Day));
        // Filing touches just the buckets; the size and list of "All" are kept up here, and the
        // consistency check needs both.
        all_->size += e->size;
        all_->childrens.push_back(e);
        return e;
    }

    Date now_ = kNow;
    std::shared_ptr<tessaly::ModuleInformation> module_;
    std::shared_ptr<FeatureInformation> feature_;
    std::shared_ptr<CategoryInformation> all_;
};

}  // namespace

TEST(LargeAndFileKindTest, RawValuesAreTheBucketPositions) {
    // Buckets are found by using the raw value as an index, so a gap or a change of order would
    // send entries to the wrong bucket.
    for (Int raw = 0; raw < 12; ++raw) {
        auto kind = tessaly::fromRawValue<LargeOldKind>(raw);
        ASSERT_TRUE(kind.has_value()) << raw;
        EXPECT_EQ(tessaly::rawValue(*kind), raw);
    }
    EXPECT_EQ(tessaly::rawValue(LargeOldKind::Small), 11);
    EXPECT_FALSE(tessaly::fromRawValue<LargeOldKind>(12).has_value());
    EXPECT_FALSE(tessaly::fromRawValue<LargeOldKind>(-1).has_value());
}

TEST_F(LargeAndOldTreeTest, TheFirstIdentifierHoldingATypeWordDecides) {
    // The identifiers are tried in list order. For "public.data", "public.item", "public.archive"
    // the first two hold no type word, so the third decides and gives Archives.
    const struct {
        std::optional<platform::ContentTypeTree> tree;
        LargeOldKind kind;
    } cases[] = {
        {platform::ContentTypeTree{"public.jpeg", "public.image", "public.data"}, LargeOldKind::Picture},
        {platform::ContentTypeTree{"public.mpeg-4", "public.movie"}, LargeOldKind::Movies},
        {platform::ContentTypeTree{"public.mp3", "public.audio"}, LargeOldKind::Music},
        {platform::ContentTypeTree{"public.data", "public.item", "public.archive"}, LargeOldKind::Archives},
        {platform::ContentTypeTree{"public.data", "public.item"}, LargeOldKind::Other},
        {platform::ContentTypeTree{}, LargeOldKind::Other},  // no metadata item
        {std::nullopt, LargeOldKind::Other},
        {platform::ContentTypeTree{"Public.IMAGE"}, LargeOldKind::Picture},  // compared lower-cased
        // Two words in one identifier: image before movie before audio before archive.
        {platform::ContentTypeTree{"com.x.archive-audio"}, LargeOldKind::Music},
        {platform::ContentTypeTree{"com.x.movie-image"}, LargeOldKind::Picture},
        // The list's order, not the words' order, picks the identifier.
        {platform::ContentTypeTree{"com.x.archive", "public.image"}, LargeOldKind::Archives},
    };
    for (const auto& c : cases) {
        std::map<std::string, platform::ContentTypeTree> types;
        // A case without a tree leaves the name out, so the provider returns nullopt; an empty
        // tree is returned as an empty list. Both must end in Other.
        if (c.tree) types["f.bin"] = *c.tree;
        setContentTypes(types);
        EXPECT_EQ(Service::sortTypeFile(entry("f.bin", 1)), tessaly::rawValue(c.kind))
            << (c.tree && !c.tree->empty() ? c.tree->front() : "no tree");
    }
}

TEST_F(LargeAndOldTreeTest, FilingStoresWeakLinksSoTheTreeIsFreedWithItsModule) {
    setContentTypes({{"a.zip", {"public.zip-archive"}}});
    auto e = scanned("a.zip", 60 * MiB, kNow.addingTimeInterval(-400 * Day));
    EXPECT_EQ(kindsHolding(all_, e),
              (std::vector<LargeOldKind>{LargeOldKind::Archives, LargeOldKind::OneYear, LargeOldKind::Small}));
    // any_cast on a pointer gives null when another type, or nothing, is stored.
    ASSERT_NE(std::any_cast<Service::BucketMap>(&e->attachInformation), nullptr);
    expectConsistentBuckets(all_);

    std::weak_ptr<FileInformation> weakEntry = e;
    std::weak_ptr<CategoryInformation> weakBucket = bucket(all_, LargeOldKind::OneYear);
    // Drops the test's own references, so that just links inside the tree could keep it alive. The
    // bucket owns the entry; were the entry's map to own the bucket as well, the two would form a
    // cycle and never be freed.
    e.reset();
    all_.reset();
    feature_.reset();
    module_.reset();
    EXPECT_TRUE(weakEntry.expired());
    EXPECT_TRUE(weakBucket.expired());
}

// An entry is dropped only if it is both selected (state 1) and marked DeleteSuccess. A selected
// entry with another status counts as failed; one not selected is kept and not reported, even with
// an error.
TEST_F(LargeAndOldTreeTest, CleanUpdateDropsRemovedEntriesAndReportsTheRest) {
    constexpr Int on = 1, off = 0, mixed = -1;
    constexpr Int none = tessaly::rawValue(DeleteStatus::None);
    constexpr Int busy = tessaly::rawValue(DeleteStatus::Deleteing);
    constexpr Int gone = tessaly::rawValue(DeleteStatus::DeleteSuccess);
    constexpr Int error = tessaly::rawValue(DeleteStatus::DeleteError);
    struct Item {
        Int state;
        Int status;
        std::string error;
    };
    const struct {
        const char* what;
        std::vector<Item> items;
        std::vector<size_t> kept;    // positions before the update
        std::vector<size_t> failed;  // positions before the update
        // Each failed entry adds its error text and a comma, even when the text is empty: "" and
        // "busy" give ",busy,".
        std::string text;
    } cases[] = {
        {"nothing selected",
         {{off, none, ""}, {off, error, "x"}, {off, none, ""}},
         {0, 1, 2},
         {},
         ""},
        {"all removed", {{on, gone, ""}, {on, gone, ""}}, {}, {}, ""},
        {"middle one failed",
         {{on, gone, ""}, {on, error, "Permission denied"}, {on, gone, ""}},
         {1},
         {1},
         "Permission denied,"},
        {"removed but not selected", {{off, gone, ""}, {mixed, gone, ""}}, {0, 1}, {}, ""},
        {"never reached or still busy",
         {{on, none, ""}, {on, busy, "busy"}},
         {0, 1},
         {0, 1},
         ",busy,"},
        {"two of five removed",
         {{off, none, ""}, {on, gone, ""}, {off, none, ""}, {on, gone, ""}, {off, none, ""}},
         {0, 2, 4},
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds a new tree for each case, so finder IDs and sizes start from zero again.
        SetUp();
        setContentTypes({});
        Entries before;
        Int64 removedSize = 0;
        for (size_t i = 0; i < c.items.size(); ++i) {
            // Sizes differ by position, so the sum shows which entries went: removing f1 and f3
            // gives 61 + 63 = 124 MiB.
            auto e = scanned("f" + std::to_string(i), (60 + static_cast<Int64>(i)) * MiB);
            e->state = c.items[i].state;
            e->deleteStatus = c.items[i].status;
            e->deleteErrorDesc = c.items[i].error;
            if (e->state == on && e->deleteStatus == gone) removedSize += e->size;
            before.push_back(e);
        }

        auto [removed, failed, text] = Service::sortCategory(all_);

        EXPECT_EQ(removed, removedSize);
        Entries expectFailed, expectKept;
        for (size_t i : c.failed) expectFailed.push_back(before[i]);
        for (size_t i : c.kept) expectKept.push_back(before[i]);
        EXPECT_EQ(failed, expectFailed);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(all_->childrens, expectKept);
        for (size_t p = 0; p < all_->childrens.size(); ++p) {
            const auto& e = all_->childrens[p];
            // Entries that stay are renumbered to their new positions: with 0, 2 and 4 kept, the
            // last one goes from ID 4 to 2.
            EXPECT_EQ(e->finderID(), static_cast<Int>(p));
            // rfind with position 0 tests for a prefix: the hash string has to start with the new
            // ID, not the one from before the update.
            EXPECT_EQ(e->hashValueString().rfind(std::to_string(p) + ":", 0), 0u);
            // The selection is cleared on what remains, failed entries included.
            EXPECT_EQ(e->state, 0);
        }
        expectConsistentBuckets(all_);
    }
}

TEST_F(LargeAndOldTreeTest, RefilingUsesTheTimeOfTheCleanAndTheLimitsOfTheMoment) {
    setContentTypes({{"clip.mov", {"com.apple.quicktime-movie", "public.movie"}}});
    // One day old is within the week, and 200 MiB lies between the limits of 100 and 500 MiB.
    auto e = scanned("clip.mov", 200 * MiB, kNow.addingTimeInterval(-Day));
    EXPECT_EQ(kindsHolding(all_, e),
              (std::vector<LargeOldKind>{LargeOldKind::Movies, LargeOldKind::LastWeek, LargeOldKind::Average}));

    // The entry is now 9 days old, past the 7-day limit but within 30, which moves it to OneWeek.
    now_ = kNow.addingTimeInterval(8 * Day);
    // Lowers the limit below the entry's 200 MiB, so the same size now counts as Huge.
    Service::setHugeSize(150 * MiB);
    // Nothing is selected, so nothing is removed, yet the entries left are still filed again.
    auto [removed, failed, text] = Service::sortCategory(all_);

    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(kindsHolding(all_, e), (std::vector<LargeOldKind>{LargeOldKind::Movies, LargeOldKind::OneWeek, LargeOldKind::Huge}));
    // Refiling must also take the entry and its size out of the old bucket, or the age group would
    // count it twice.
    EXPECT_TRUE(bucket(all_, LargeOldKind::LastWeek)->childrens.empty());
    EXPECT_EQ(bucket(all_, LargeOldKind::LastWeek)->size, 0);
    expectConsistentBuckets(all_);
}

TEST_F(LargeAndOldTreeTest, WithoutTheTwelveBucketsOnlyTheAllListIsUpdated) {
    // Eleven is the near miss: most buckets are there, but the one for Small, at position 11, is
    // not.
    for (size_t buckets : {size_t{0}, size_t{11}}) {
        SCOPED_TRACE(buckets);
        SetUp();
        auto e0 = scanned("a", 70 * MiB);
        auto e1 = scanned("b", 80 * MiB);
        auto e2 = scanned("c", 90 * MiB);
        // Buckets lost after the scan: all of them, or the twelfth.
        if (buckets == 0)
            all_->childrenCateogry.reset();
        else
            all_->childrenCateogry->resize(buckets);
        e1->state = 1;
        e1->deleteStatus = tessaly::rawValue(DeleteStatus::DeleteSuccess);
        // Taken after the buckets were cut, so links to lost ones are already null here and the
        // comparison below is not upset by them.
        auto keptBuckets = bucketsOf(*e2);
        auto [removed, failed, text] = Service::sortCategory(all_);

        EXPECT_EQ(removed, 80 * MiB);
        EXPECT_TRUE(failed.empty());
        EXPECT_EQ(all_->childrens, (Entries{e0, e2}));
        // Moves up from 2 to 1 when the middle entry goes, so the "All" list is renumbered even
        // without its buckets.
        EXPECT_EQ(e2->finderID(), 1);
        // 70 + 90 MiB, the sizes of the two entries left.
        EXPECT_EQ(all_->size, 160 * MiB);
        // The remaining buckets are left as the scan filled them.
        EXPECT_EQ(bucketsOf(*e2), keptBuckets);
        if (buckets == 11) {
            // The removed entry e1 is still listed here, because the update leaves an incomplete
            // set of buckets alone.
            EXPECT_EQ(bucket(all_, LargeOldKind::Other)->childrens, (Entries{e0, e1, e2}));
            // Filing into a category without its twelve buckets does nothing either.
            auto extra = entry("d", 60 * MiB);
            // The dates do not matter: the call returns without filing, so the entry gets no
            // bucket map and the list keeps its three entries.
            Service::addToChildrenCategory(all_, extra, kNow, kNow, kNow);
            EXPECT_FALSE(extra->attachInformation.has_value());
            EXPECT_EQ(bucket(all_, LargeOldKind::Other)->childrens.size(), 3u);
        }
    }
}
