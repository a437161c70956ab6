// The similar-image scan end to end: Spotlight discovery and its fallback walk, photo libraries
// of both layouts, the three grouping passes, stops in each stage, and the Spotlight variant.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <random>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Imaging/ImageEncoder.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/KeepRule.h"
#include "Tessaly/Model/FileInformation.h"
#include "tests/Tessaly/Scan/SimilarImage/SimilarScanFixture.h"

namespace similartest {
namespace {

using platform::ImageFormat;

class SimilarScanTest : public SimilarScanFixture {
  protected:
    // An old-layout library: the master in Masters/2020, its version 26 with one reduced copy.
    std::string oldLibrary(unsigned seed) {
        const std::string L = P + "/Old.photoslibrary";
        photo(L + "/Masters/2020/it's.jpg", seed);
        photo(L + "/resources/proxies/derivatives/00/00/1a/its_mini.jpg", seed, ImageFormat::JPEG,
              60);
        mkdir(L + "/database");
        testsupport::makeDatabase(L + "/database/photos.db",
                                  "create table RKMaster (modelId integer, imagePath text);"
                                  "create table RKVersion (modelId integer, masterId integer);"
                                  "insert into RKMaster values (5, '2020/it''s.jpg');"
                                  "insert into RKVersion values (26, 5);");
        return L;
    }
};

// Ordinary pictures, an old-layout library, a new-layout library without a database and a
// library whose database cannot be opened, in one scan of fewer than 100 images.
TEST_F(SimilarScanTest, SpotlightScanGroupsCopiesAcrossLibrariesOfBothLayouts) {
    photo(P + "/a.jpg", 1);
    photo(P + "/b.png", 1, ImageFormat::PNG);
    photo(P + "/unrelated.jpg", 2);
    photo(P + "/copy-of-master.jpg", 3);
    photo(P + "/abc-copy.jpg", 4);
    photo(home() + "/outside.jpg", 1);  // printed by the tool, but not below the scan path
    const std::string oldL = oldLibrary(3);
    const std::string newL = P + "/New.photoslibrary";
    photo(newL + "/originals/ABC_1_105_c.jpeg", 4);
    photo(newL + "/originals/ABC_4_5005_c.jpeg", 4, ImageFormat::JPEG, 70);
    const std::string broken = P + "/Broken.photoslibrary";
    mkdir(broken + "/database/photos.db");  // a folder: it does not open
    photo(broken + "/originals/Z_1.jpeg", 1);
    mdfindPrints({oldL, newL, broken, P + "/missing.photoslibrary"},
                 {P + "/a.jpg", P + "/b.png", P + "/unrelated.jpg", P + "/copy-of-master.jpg",
                  P + "/abc-copy.jpg", home() + "/outside.jpg", P + "/gone.jpg",
                  oldL + "/Masters/2020/it's.jpg", newL + "/originals/ABC_1_105_c.jpeg",
                  newL + "/originals/ABC_4_5005_c.jpeg", broken + "/originals/Z_1.jpeg"});

    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);

    EXPECT_EQ(r.doneCalls(), 1);
    EXPECT_EQ(groups(), (Groups{{P + "/a.jpg", P + "/b.png"},
                                {oldL + "/Masters/2020/it's.jpg", P + "/copy-of-master.jpg"},
                                {newL + "/originals/ABC_1_105_c.jpeg", P + "/abc-copy.jpg"}}));
    EXPECT_EQ(r.total(), groupSizes());
    EXPECT_GT(r.total(), 0);
    EXPECT_FALSE(exists(newL + "/database/photos.db"));
    for (const auto& g : all()->childrens) {
        EXPECT_EQ(g->levelInt, 1);
        for (const auto& m : g->childrens) {
            EXPECT_EQ(m->levelInt, 2);
            EXPECT_EQ(m->parentFileInfo(), g);
            EXPECT_NE(std::any_cast<tessaly::SimilarNodePtr>(&m->attachInformation), nullptr);
        }
    }
    EXPECT_TRUE(SuperScanService::scanStatusIs(kFeatureID, State::end));
    EXPECT_EQ(similarLog(),
              (std::vector<std::string>{"SimilarScanService Start", "SimilarScanService Finish"}));
    ASSERT_FALSE(r.percent().empty());
    EXPECT_FLOAT_EQ(r.percent().back(), 1.0f);
}

TEST_F(SimilarScanTest, WithoutSpotlightTheFolderWalkFindsThePictures) {
    photo(P + "/a.jpg", 1);
    photo(P + "/sub/b.PNG", 1, ImageFormat::PNG);
    photo(P + "/.hidden.jpg", 1);
    photo(P + "/Tool.app/c.jpg", 1);  // inside a package
    photo(P + "/W.photoslibrary/originals/ABC_1.jpeg", 1);
    photo(P + "/other.jpg", 5);
    writeFile(P + "/notes.txt", "x");

    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);  // no tool at /usr/bin/mdfind

    EXPECT_EQ(r.doneCalls(), 1);
    EXPECT_EQ(
        groups(),
        (Groups{{P + "/W.photoslibrary/originals/ABC_1.jpeg", P + "/a.jpg", P + "/sub/b.PNG"}}));
    EXPECT_FALSE(exists(P + "/W.photoslibrary/database/photos.db"));
    EXPECT_TRUE(SuperScanService::scanStatusIs(kFeatureID, State::end));
}

// A link is not a picture (through it the scan would offer its target as its own copy), and
// hard links are one picture, whether Spotlight lists them or the walk finds them.
TEST_F(SimilarScanTest, LinksAreNoPicturesAndHardLinksOnePicture) {
    for (bool spotlight : {false, true}) {
        SCOPED_TRACE(spotlight ? "spotlight" : "walk");
        root().remove(P);
        mkdir(P);
        photo(P + "/a.jpg", 1);
        photo(P + "/b.png", 1, ImageFormat::PNG);
        photo(home() + "/outside.jpg", 1);
        symlink(P + "/link.jpg", P + "/a.jpg");
        symlink(P + "/out.jpg", home() + "/outside.jpg");
        ASSERT_EQ(::link(host(P + "/a.jpg").c_str(), host(P + "/hard.jpg").c_str()), 0);
        if (spotlight)
            mdfindPrints(
                {}, {P + "/a.jpg", P + "/b.png", P + "/link.jpg", P + "/out.jpg", P + "/hard.jpg"});
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd(r);
        EXPECT_EQ(groups(), (Groups{{P + "/a.jpg", P + "/b.png"}}));
        EXPECT_EQ(r.total(), groupSizes());
    }
}

// A version's derivative folder may hold more than pictures: only regular picture files are
// candidates, in path order, so the master is still fingerprinted through its reduced copy. The
// group is titled with one name.
TEST_F(SimilarScanTest, DerivativesAreRegularPicturesInPathOrder) {
    const std::string L = oldLibrary(3);
    const std::string derivatives = L + "/resources/proxies/derivatives/00/00/1a";
    mkdir(derivatives + "/zz-thumbnails");
    writeFile(derivatives + "/zz-notes.txt", "x");
    photo(P + "/copy-of-master.jpg", 3);
    photo(P + "/other.jpg", 8);

    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);  // the walk
    EXPECT_EQ(groups(), (Groups{{L + "/Masters/2020/it's.jpg", P + "/copy-of-master.jpg"}}));

    // Without the copy only the library's own files are listed, under the master's name.
    root().remove(P + "/copy-of-master.jpg");
    SuperScanService::setScanStatus(std::map<Int, Int>{});
    scantest::ThreadedRecorder again(mainThread_);
    scanToEnd(again);
    EXPECT_EQ(groups(), (Groups{{L + "/Masters/2020/it's.jpg", derivatives + "/its_mini.jpg"}}));
    ASSERT_EQ(all()->childrens.size(), 1u);
    EXPECT_EQ(all()->childrens[0]->title, "it's.jpg");
}

// A member is removed only while it is still the file the scan saw: one replaced by a folder
// (with something in it) or by another file fails, and nothing at its path is touched.
TEST_F(SimilarScanTest, AMemberChangedSinceTheScanIsNotRemoved) {
    photo(P + "/a.jpg", 1);
    photo(P + "/b.png", 1, ImageFormat::PNG);
    photo(P + "/c.jpg", 1, ImageFormat::JPEG, 80);
    photo(P + "/d.jpg", 1, ImageFormat::JPEG, 70);
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    ASSERT_EQ(groups(), (Groups{{P + "/a.jpg", P + "/b.png", P + "/c.jpg", P + "/d.jpg"}}));
    std::map<std::string, std::shared_ptr<tessaly::FileInformation>> members;
    for (const auto& m : all()->childrens[0]->childrens) members[m->url.path()] = m;

    root().remove(P + "/b.png");
    writeFile(P + "/b.png/inside.txt", "kept");
    root().remove(P + "/c.jpg");
    photo(P + "/c.jpg", 2);
    EXPECT_EQ(tessaly::CleanService::deleteFile(members[P + "/b.png"]), 1);
    EXPECT_EQ(tessaly::CleanService::deleteFile(members[P + "/c.jpg"]), 1);
    EXPECT_EQ(tessaly::CleanService::deleteFile(members[P + "/d.jpg"]), 0);
    EXPECT_TRUE(exists(P + "/b.png/inside.txt"));
    EXPECT_TRUE(exists(P + "/c.jpg"));
    EXPECT_FALSE(exists(P + "/d.jpg"));
    EXPECT_NE(members[P + "/c.jpg"]->deleteErrorDesc.find("changed since the scan"),
              std::string::npos);
}

// What the scan records of a member is what it saw when it first looked at the file: one
// changed after that, while the pictures were still being fingerprinted, is not removed.
TEST_F(SimilarScanTest, AMemberChangedAfterItsDiscoveryIsNotRemoved) {
    // Touches the file once, right after the scan first asks about it.
    class TouchAfterFirstLook : public platform::FileManager {
      public:
        TouchAfterFirstLook(std::string logical, std::string hostPath)
            : logical_(std::move(logical)), host_(std::move(hostPath)) {}
        std::optional<platform::FileAttributes> attributesOfItem(const std::string& path,
                                                                 platform::Error* error) override {
            auto attributes = FileManager::attributesOfItem(path, error);
            if (path == logical_ && !touched_.exchange(true))
                std::filesystem::last_write_time(
                    host_, std::filesystem::last_write_time(host_) + std::chrono::seconds(10));
            return attributes;
        }
        std::atomic<bool> touched_{false};

      private:
        std::string logical_, host_;
    };
    photo(P + "/a.jpg", 1);
    photo(P + "/b.png", 1, ImageFormat::PNG);
    auto fm = std::make_shared<TouchAfterFirstLook>(P + "/b.png", host(P + "/b.png"));
    tessaly::setFileManager(fm);
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    tessaly::setFileManager(nullptr);
    ASSERT_TRUE(fm->touched_);
    ASSERT_EQ(groups(), (Groups{{P + "/a.jpg", P + "/b.png"}}));
    std::map<std::string, std::shared_ptr<tessaly::FileInformation>> members;
    for (const auto& m : all()->childrens[0]->childrens) members[m->url.path()] = m;
    EXPECT_EQ(tessaly::CleanService::deleteFile(members[P + "/b.png"]), 1);
    EXPECT_TRUE(exists(P + "/b.png"));
    EXPECT_NE(members[P + "/b.png"]->deleteErrorDesc.find("changed since the scan"),
              std::string::npos);
    EXPECT_EQ(tessaly::CleanService::deleteFile(members[P + "/a.jpg"]), 0);
}

// Near-identical pictures each find the others: their set is one group (a picture one group took
// is not listed by the next), and what it frees counts each file once.
TEST_F(SimilarScanTest, NearIdenticalPicturesAreOneGroup) {
    photo(P + "/a.jpg", 1);
    photo(P + "/b.png", 1, ImageFormat::PNG);
    photo(P + "/c.jpg", 1, ImageFormat::JPEG, 80);
    photo(P + "/other.jpg", 8);
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    ASSERT_EQ(all()->childrens.size(), 1u);
    EXPECT_EQ(groups(), (Groups{{P + "/a.jpg", P + "/b.png", P + "/c.jpg"}}));
    auto size = [&](const std::string& p) {
        return static_cast<tessaly::Int64>(std::filesystem::file_size(host(p)));
    };
    EXPECT_EQ(groupSizes(), size(P + "/a.jpg") + size(P + "/b.png") + size(P + "/c.jpg"));
    EXPECT_EQ(r.total(), groupSizes());
}

// "Select all" keeps the picture of the most pixels, then the larger file: the original, not a
// half-size copy or a recompressed one that sorts before it.
TEST_F(SimilarScanTest, SelectAllKeepsThePictureOfTheMostPixelsThenTheLargerFile) {
    const auto a = testsupport::photoLikeBitmap(160, 120, 1);
    const auto b = testsupport::photoLikeBitmap(160, 120, 2);
    write(P + "/Edited/a small.png", scaled(a, 96, 72), ImageFormat::PNG);
    write(P + "/a.jpg", a);
    write(P + "/b low.jpg", b, ImageFormat::JPEG, 40);
    write(P + "/b.jpg", b, ImageFormat::JPEG, 95);
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    ASSERT_EQ(groups(), (Groups{{P + "/Edited/a small.png", P + "/a.jpg"},
                                {P + "/b low.jpg", P + "/b.jpg"}}));
    tessaly::keep_rule::tickAllButKept(*all());
    std::set<std::string> kept;
    for (const auto& g : all()->childrens)
        for (const auto& m : g->childrens)
            if (m->state == 0) kept.insert(m->url.path());
    EXPECT_EQ(kept, (std::set<std::string>{P + "/a.jpg", P + "/b.jpg"}));
}

// Every pair of pictures one group holds at the smaller threshold is in one group at the larger.
::testing::AssertionResult keptAt(const Groups& smaller, const Groups& larger, Int threshold) {
    for (const auto& g : smaller) {
        const bool kept = std::any_of(larger.begin(), larger.end(), [&](const auto& l) {
            return std::includes(l.begin(), l.end(), g.begin(), g.end());
        });
        if (!kept) {
            std::string text;
            for (const auto& p : g) text += " " + p;
            return ::testing::AssertionFailure() << "at " << threshold << " lost:" << text;
        }
    }
    return ::testing::AssertionSuccess();
}

// A brightened copy of a picture has its fingerprint and not its gray values: the query it
// seeds (it has the greatest path) turns the others away, and they still make their group, at
// every threshold from the default up.
TEST_F(SimilarScanTest, APictureTurnedAwayByAGroupStillSeedsOrJoinsAnother) {
    const auto a = testsupport::photoLikeBitmap(160, 120, 1);
    write(P + "/orig_a.jpg", a);
    write(P + "/a_resized.jpg", scaled(a, 96, 72));
    write(P + "/a_lowq.jpg", a, ImageFormat::JPEG, 40);
    write(P + "/other.jpg", testsupport::photoLikeBitmap(160, 120, 8));
    write(P + "/zz_bright.jpg", brightened(a, 1.5));
    const Groups expected{{P + "/a_lowq.jpg", P + "/a_resized.jpg", P + "/orig_a.jpg"}};
    for (Int threshold : {3, 6, 12, 18, 19, 20}) {
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd(r, threshold);
        EXPECT_TRUE(keptAt(expected, groups(), threshold));
        if (threshold == 3) {
            EXPECT_EQ(groups(), expected);
        }
    }
}

// A home of 16 pictures: copies re-saved, scaled, edited, brightened and cropped beside
// pictures of their own. What the default threshold groups, every larger one groups too.
TEST_F(SimilarScanTest, ALargerThresholdKeepsEveryGroupASmallerOneFinds) {
    const std::string& H = P;
    auto photoOf = [](unsigned seed) { return testsupport::photoLikeBitmap(200, 150, seed); };
    const auto beach = photoOf(11), party = photoOf(12), receipt = photoOf(13), cat = photoOf(14),
               sunset = photoOf(15);
    write(H + "/Pictures/Holiday/beach.jpg", beach);
    write(H + "/Downloads/beach (1).jpg", beach, ImageFormat::JPEG, 75);
    write(H + "/Desktop/beach-small.jpg", scaled(beach, 120, 90));
    write(H + "/Pictures/Family/party.png", party, ImageFormat::PNG);
    write(H + "/Downloads/party.jpg", party, ImageFormat::JPEG, 85);
    write(H + "/Documents/Scans/receipt.jpg", receipt);
    write(H + "/Documents/Scans/receipt copy.jpg", receipt, ImageFormat::JPEG, 60);
    write(H + "/Pictures/cat.jpg", cat);
    write(H + "/Downloads/cat_edit.jpg", scaled(cat, 180, 135), ImageFormat::JPEG, 80);
    write(H + "/Pictures/cat_bright.jpg", brightened(cat, 1.5));
    write(H + "/Pictures/2020/sunset.jpg", sunset);
    write(H + "/Desktop/sunset-crop.jpg", cropped(sunset, 0.03));
    for (unsigned seed : {21u, 22u, 23u, 24u})
        write(H + "/Pictures/2021/img_" + std::to_string(seed) + ".jpg", photoOf(seed));
    std::map<Int, Groups> at;
    for (Int threshold : {3, 6, 10, 11, 12, 20}) {
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd(r, threshold);
        at[threshold] = groups();
    }
    // The brightened cat is near in fingerprint only.
    EXPECT_EQ(at[3],
              (Groups{{H + "/Desktop/beach-small.jpg", H + "/Downloads/beach (1).jpg",
                       H + "/Pictures/Holiday/beach.jpg"},
                      {H + "/Desktop/sunset-crop.jpg", H + "/Pictures/2020/sunset.jpg"},
                      {H + "/Documents/Scans/receipt copy.jpg", H + "/Documents/Scans/receipt.jpg"},
                      {H + "/Downloads/cat_edit.jpg", H + "/Pictures/cat.jpg"},
                      {H + "/Downloads/party.jpg", H + "/Pictures/Family/party.png"}}));
    for (const auto& [threshold, groups] : at) EXPECT_TRUE(keptAt(at[3], groups, threshold));
}

// A progressive picture needs every coefficient at once: over the budget it is decoded alone
// while the others wait, and grouped; over what a decode alone may hold it is refused. Every
// picture that gives no fingerprint is one log line and counted in the feature's notes.
TEST_F(SimilarScanTest, ProgressivePicturesOverTheBudgetAreGroupedOrCounted) {
    struct Restore {
        platform::ReduceMemoryLimits before;
        ~Restore() { platform::setReduceMemoryLimits(before); }
    } restore{platform::setReduceMemoryLimits({8ull << 20, 64ull << 20})};
    const auto big = testsupport::texturedPhotoBitmap(2000, 1250, 4);
    for (auto [name, fullChroma] :
         {std::pair{"/big.jpg", true}, std::pair{"/big-420.jpg", false}}) {
        auto data = platform::encodeJPEG(big, 90, {true, fullChroma});
        ASSERT_TRUE(data);
        writeFile(P + name, std::string(data->begin(), data->end()));
    }
    // Small ones decoded meanwhile, within the budget.
    for (unsigned i = 0; i < 12; ++i) photo(P + "/p" + std::to_string(i) + ".jpg", 20 + i);
    writeFile(P + "/broken.jpg", "not a picture");
    const std::vector<std::string> pair = {P + "/big-420.jpg", P + "/big.jpg"};
    auto listed = [&](const std::string& path) {
        for (const auto& g : groups())
            if (std::find(g.begin(), g.end(), path) != g.end()) return true;
        return false;
    };
    auto unread = [&] {
        const auto* notes =
            std::any_cast<SimilarScanService::ScanNotes>(&feature_->attachInfomation);
        return notes ? notes->unreadPictures : -1;
    };
    auto linesAbout = [&](const std::string& path) {
        int n = 0;
        for (const auto& l : similarLog()) n += l.find(path) != std::string::npos;
        return n;
    };

    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    EXPECT_EQ(groups().count(pair), 1u);
    EXPECT_EQ(unread(), 1);
    EXPECT_EQ(linesAbout(P + "/broken.jpg"), 1);
    EXPECT_EQ(linesAbout(P + "/big.jpg"), 0);

    platform::setReduceMemoryLimits({8ull << 20, 9ull << 20});
    SuperScanService::setScanStatus(std::map<Int, Int>{});
    scantest::ThreadedRecorder again(mainThread_);
    scanToEnd(again);
    EXPECT_FALSE(listed(pair[0]) || listed(pair[1]));
    EXPECT_EQ(unread(), 3);
    EXPECT_EQ(linesAbout(P + "/big.jpg"), 1);
    EXPECT_EQ(linesAbout(P + "/big-420.jpg"), 1);
}

// Black, white, flat colours and smooth top-to-bottom ramps all have the fingerprint of no
// change: below 100 images too they are not similar unless their gray values are near.
TEST_F(SimilarScanTest, FlatAndRampPicturesAreNotSimilarOnTheirFingerprintsAlone) {
    using testsupport::RGBA;
    const std::pair<const char*, RGBA> flat[] = {{"black", {0, 0, 0}},
                                                 {"white", {255, 255, 255}},
                                                 {"red", {255, 0, 0}},
                                                 {"blue", {0, 0, 255}},
                                                 {"gray", {128, 128, 128}}};
    for (const auto& [name, colour] : flat)
        ASSERT_TRUE(testsupport::writeImage(root(), P + "/" + name + ".png",
                                            testsupport::solidBitmap(64, 48, colour),
                                            ImageFormat::PNG));
    auto ramp = [](bool down) {
        return testsupport::makeBitmap(64, 48, [down](int, int y) {
            const auto v = static_cast<std::uint8_t>((down ? 47 - y : y) * 5);
            return RGBA{v, v, v};
        });
    };
    ASSERT_TRUE(
        testsupport::writeImage(root(), P + "/ramp-down.png", ramp(true), ImageFormat::PNG));
    ASSERT_TRUE(testsupport::writeImage(root(), P + "/ramp-up.png", ramp(false), ImageFormat::PNG));
    photo(P + "/a.jpg", 1);
    photo(P + "/b.png", 1, ImageFormat::PNG);

    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    EXPECT_EQ(groups(), (Groups{{P + "/a.jpg", P + "/b.png"}}));
}

// The same files give the same groups and titles every run: the probe bands come from the
// scan's own images and each group stands for its probing picture.
TEST_F(SimilarScanTest, TheSameFilesScannedTwiceGiveTheSameGroups) {
    for (unsigned i = 0; i < 110; ++i) photo(P + "/p" + std::to_string(i) + ".jpg", 100 + i);
    for (unsigned i = 0; i < 30; ++i) {
        auto b = testsupport::photoLikeBitmap(96, 72, 100 + i);
        for (int y = 0; y < 12; ++y)  // a brighter corner
            for (int x = 0; x < 14; ++x)
                for (int k = 0; k < 3; ++k) {
                    auto& c = b.rgba[(static_cast<std::size_t>(y) * 96 + x) * 4 + k];
                    c = static_cast<std::uint8_t>(std::min(255, c + 70));
                }
        ASSERT_TRUE(testsupport::writeImage(root(), P + "/p" + std::to_string(i) + "-edit.jpg", b,
                                            ImageFormat::JPEG, 80));
    }
    std::vector<std::pair<Groups, std::multiset<std::string>>> runs;
    for (int run = 0; run < 3; ++run) {
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd(r);
        std::multiset<std::string> titles;
        for (const auto& g : all()->childrens) titles.insert(g->title);
        runs.emplace_back(groups(), titles);
    }
    EXPECT_FALSE(runs[0].first.empty());
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
}

// A photos.db below a scanned folder is anyone's file: a view that never ends where RKMaster
// should be is refused, and the library is read as one of the later layout.
TEST_F(SimilarScanTest, AnEndlessViewAsTheMasterTableDoesNotHoldTheScan) {
    photo(P + "/a.jpg", 1);
    const std::string L = P + "/Bomb.photoslibrary";
    photo(L + "/originals/ABC_1.jpeg", 1);
    mkdir(L + "/database");
    testsupport::makeDatabase(
        L + "/database/photos.db",
        "create view RKMaster as with recursive c(x) as (select 1 union all select x + 1 from c)"
        " select x as modelId, 'x.jpg' as imagePath from c;"
        "create table RKVersion (modelId integer, masterId integer);");

    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);

    EXPECT_EQ(r.doneCalls(), 1);
    EXPECT_EQ(groups(), (Groups{{L + "/originals/ABC_1.jpeg", P + "/a.jpg"}}));
    EXPECT_TRUE(SuperScanService::scanStatusIs(kFeatureID, State::end));
}

TEST_F(SimilarScanTest, RunsWithNothingToGroupEndOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        bool picture;  // an unreadable "picture" only
    };
    for (const Case& c : {Case{"no scan path", {"-"}, false}, Case{"no picture", {}, false},
                          Case{"undecodable picture", {}, true}}) {
        SCOPED_TRACE(c.name);
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        if (c.picture) writeFile(P + "/broken.jpg", "not a picture");
        scantest::ThreadedRecorder r(mainThread_);
        if (c.paths == std::vector<std::string>{"-"}) {
            SimilarScanService::scanSimilar({}, feature_, 3, r.onProgress(), r.onPercent(),
                                            r.onSingleDone(), r.onFeatureDone(), dispatch_);
            ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
            settle();
        } else {
            scanToEnd(r);
        }
        EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
        EXPECT_TRUE(all()->childrens.empty());
        if (c.picture) {  // one line says which picture gave no fingerprint, and why
            const auto lines = similarLog();
            EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                 "SimilarScanService no fingerprint (not a picture): " + P +
                                     "/broken.jpg"),
                      1);
        }
        EXPECT_TRUE(SuperScanService::scanStatusIs(kFeatureID, State::end));
        ASSERT_FALSE(r.percent().empty());
        EXPECT_FLOAT_EQ(r.percent().back(), 1.0f);
    }
}

TEST_F(SimilarScanTest, AScanAlreadyRunningIsLeftAlone) {
    SuperScanService::setScanStatus(kFeatureID, State::start);
    scantest::ThreadedRecorder r(mainThread_);
    scan(r);
    settle();
    EXPECT_EQ(r.doneCalls(), 0);
    EXPECT_TRUE(feature_->categoryInfo.empty());
    EXPECT_EQ(similarLog(), std::vector<std::string>{"SimilarScanService Scanning"});
}

// A file manager that runs a hook when the scan asks whether a path exists or walks a folder.
class StopFileManager : public platform::FileManager {
  public:
    using FileManager::enumerator;
    std::function<void(const std::string&)> hook;
    bool fileExists(const std::string& path) override {
        if (hook) hook(path);
        return FileManager::fileExists(path);
    }
    bool fileExists(const std::string& path, bool* isDirectory) override {
        if (hook) hook(path);
        return FileManager::fileExists(path, isDirectory);
    }
    std::shared_ptr<platform::DirectoryEnumerator> enumerator(
        const URL& url, const std::vector<platform::URLResourceKey>& keys,
        platform::NSDirectoryEnumerationOptions options,
        platform::DirectoryEnumerationErrorHandler errorHandler) override {
        if (hook) hook(url.path());
        return FileManager::enumerator(url, keys, options, errorHandler);
    }
};

// Stops met by discovery, the library stage, the fingerprints, the walk and the grouping: one
// done per run, whatever asks for the stop.
TEST_F(SimilarScanTest, AStopInAnyStageGivesExactlyOneDone) {
    struct Case {
        const char* name;
        std::string at;    // the path whose look-up asks for the stop
        bool spotlight;    // the tool answers (else the walk runs)
        bool application;  // stopSimilar, as the application stops; else stopScan
        bool stopped;      // done with 0
    };
    const std::string oldL = P + "/Old.photoslibrary";
    const std::vector<Case> cases = {
        {"discovery, stopScan", P + "/a.jpg", true, false, true},
        {"discovery, stopSimilar", P + "/a.jpg", true, true, true},
        {"library stage", oldL + "/database/photos.db", true, false, true},
        {"library stage, stopSimilar", oldL + "/database/photos.db", true, true, true},
        {"walk", P, false, false, true},
        {"no stop", "", true, false, false},
    };
    photo(P + "/a.jpg", 1);
    photo(P + "/b.png", 1, ImageFormat::PNG);
    oldLibrary(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        if (c.spotlight)
            mdfindPrints({oldL}, {P + "/a.jpg", P + "/b.png", oldL + "/Masters/2020/it's.jpg"});
        else
            root().remove("/usr/bin/mdfind");
        scantest::ThreadedRecorder r(mainThread_);
        auto fm = std::make_shared<StopFileManager>();
        auto asked = std::make_shared<std::atomic<bool>>(false);
        auto done = r.onFeatureDone();
        fm->hook = [feature = feature_, asked, c, done](const std::string& path) {
            if (c.at.empty() || path != c.at || asked->exchange(true)) return;
            if (c.application)
                SimilarScanService::stopSimilar(feature, done);
            else
                SuperScanService::stopScan(feature);
        };
        tessaly::setFileManager(fm);
        scan(r);
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        settle();
        tessaly::setFileManager(nullptr);
        EXPECT_TRUE(asked->load() || !c.stopped);
        EXPECT_EQ(r.doneCalls(), 1);
        if (c.stopped) {
            EXPECT_EQ(r.total(), 0);
        }
        EXPECT_TRUE(SuperScanService::scanStatusIs(kFeatureID, State::end));
    }
}

// --- the grouping on its own, with nodes made by hand ---

class NewLSHSearchTest : public SimilarScanFixture {
  public:
    static std::vector<Int> bits(uint64_t v) {
        std::vector<Int> out(36);
        for (int i = 0; i < 36; ++i) out[i] = static_cast<Int>((v >> (35 - i)) & 1);
        return out;
    }
    tessaly::SimilarNodePtr node(const std::string& path, uint64_t fingerprint,
                                 std::vector<Int> gray = std::vector<Int>(42, 100)) {
        writeFile(path, std::string(10, 'x'));
        std::string key = path.substr(0, path.rfind('.'));
        table_[key] = {URL::fileURLWithPath(path)};
        return std::make_shared<tessaly::SimilarNode>(
            URL::fileURLWithPath(path), key, bits(fingerprint), gray, std::vector<Int>(42, 0));
    }
    // Far-apart pictures that put a scan at 100 images or more, so that the band pass groups.
    std::vector<tessaly::SimilarNodePtr> fillers(int count) {
        std::vector<tessaly::SimilarNodePtr> out;
        for (int i = 0; i < count; ++i)
            out.push_back(node(P + "/n" + std::to_string(i) + ".jpg",
                               (uint64_t(i) * 0x9E3779B97F4A7C15ull) >> 28));
        return out;
    }
    void group(const std::vector<tessaly::SimilarNodePtr>& nodes, Int threshold) {
        auto all = std::make_shared<tessaly::CategoryInformation>(
            0, 0, "All", platform::Image(), 0, "", 1, std::vector<URL>{},
            std::vector<std::shared_ptr<tessaly::FileInformation>>{}, feature_, std::any(), 0,
            false);
        feature_->categoryInfo = {all};
        scantest::ThreadedRecorder r(mainThread_);
        SuperScanService::setScanStatus(kFeatureID, State::start);
        dispatch_->asyncRun(
            [&, all, nodes, threshold, done = r.onFeatureDone()] {
                SimilarScanService::NewLSHSearch(dispatch_, feature_, all, nodes, table_, 6, 3,
                                                 threshold, nullptr, done, nullptr);
            },
            [](auto) {});
        ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
        settle();
        EXPECT_EQ(r.doneCalls(), 1);
        EXPECT_EQ(r.total(), groupSizes());
        EXPECT_TRUE(SuperScanService::scanStatusIs(kFeatureID, State::end));
    }
    SimilarScanService::ImageTable table_;
};

TEST_F(NewLSHSearchTest, BandPassKeepsMembersWithinBothDistances) {
    std::vector<tessaly::SimilarNodePtr> nodes;
    for (int i = 0; i < 110; ++i)  // far apart: one bit set per 4-bit step
        nodes.push_back(node(P + "/n" + std::to_string(i) + ".jpg",
                             (uint64_t(i) * 0x9E3779B97F4A7C15ull) >> 28));
    std::vector<Int> otherGray(42, 100);
    for (int i = 0; i < 5; ++i) otherGray[i] = 200;
    nodes.push_back(node(P + "/x.jpg", 0xABCDEF123ull));
    nodes.push_back(node(P + "/y.jpg", 0xABCDEF123ull));
    nodes.push_back(node(P + "/w.jpg", 0xABCDEF123ull, otherGray));  // gray values too far
    group(nodes, 0);
    ASSERT_TRUE(groups().count({P + "/x.jpg", P + "/y.jpg"})) << groups().size();
    for (const auto& g : all()->childrens) {
        ASSERT_EQ(g->childrens.size(), 2u);
        EXPECT_NE(g->childrens[0]->url.path(), P + "/w.jpg");
        EXPECT_NE(g->childrens[1]->url.path(), P + "/w.jpg");
    }
}

// A picture with the fingerprint of three others but gray values far from theirs seeds first
// (the greatest path): among few pictures and among many (110 more) alike, the three it turns
// away still make their group.
TEST_F(NewLSHSearchTest, MembersTurnedAwayByTheGrayTestMakeTheirOwnGroup) {
    for (int more : {0, 110}) {
        SCOPED_TRACE(more);
        table_.clear();
        auto nodes = fillers(more);
        std::vector<Int> far(42, 100);
        for (int i = 0; i < 20; ++i) far[i] = 180;
        for (const char* name : {"a", "b", "c"})
            nodes.push_back(node(P + "/" + name + ".jpg", 0xABCDEF123ull));
        nodes.push_back(node(P + "/zz.jpg", 0xABCDEF123ull, far));
        group(nodes, 0);
        EXPECT_EQ(groups(), (Groups{{P + "/a.jpg", P + "/b.jpg", P + "/c.jpg"}}));
    }
}

// Groups are listed in the path order of their first members, members in path order, and each
// group is titled by its first member's path, among few pictures and among many alike.
TEST_F(NewLSHSearchTest, GroupsAndMembersInPathOrderTitledByTheFirstMember) {
    for (int more : {0, 110}) {
        SCOPED_TRACE(more);
        table_.clear();
        auto nodes = fillers(more);
        for (const char* name : {"y", "m", "b"})
            nodes.push_back(node(P + "/" + name + ".jpg", 0xABCDEF123ull));
        for (const char* name : {"x", "c"})
            nodes.push_back(node(P + "/" + name + ".jpg", 0x123456789ull));
        group(nodes, 0);
        const std::vector<std::vector<std::string>> expected{{"b", "m", "y"}, {"c", "x"}};
        ASSERT_EQ(all()->childrens.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto& g = all()->childrens[i];
            EXPECT_EQ(g->finderID(), static_cast<Int>(i));
            std::vector<std::string> names;
            for (const auto& m : g->childrens) {
                EXPECT_EQ(m->finderID(), static_cast<Int>(names.size()));
                names.push_back(m->url.lastPathComponent().substr(0, 1));
            }
            EXPECT_EQ(names, expected[i]);
            EXPECT_EQ(g->title, P + "/" + expected[i][0] + ".jpg");
        }
    }
}

// An original with two copies each one bit from it (two from each other): whatever the number
// of other pictures beside them, below 100 and above, the three are one group around it.
TEST_F(NewLSHSearchTest, AFamilyGroupsAlikeBelowAndAbove100Pictures) {
    for (int more : {0, 19, 20, 110}) {
        SCOPED_TRACE(more);
        table_.clear();
        auto nodes = fillers(more);
        const std::uint64_t original = 0xABCDEF123ull;
        nodes.push_back(node(P + "/a original.jpg", original));
        nodes.push_back(node(P + "/m copy.jpg", original ^ 0x1ull));
        nodes.push_back(node(P + "/z copy.jpg", original ^ 0x10ull));
        group(nodes, 1);
        EXPECT_EQ(groups().count({P + "/a original.jpg", P + "/m copy.jpg", P + "/z copy.jpg"}),
                  1u);
    }
}

// Unrelated photographs: random fingerprints and gray values, named after the run.
std::vector<tessaly::SimilarNodePtr> unrelated(NewLSHSearchTest& t, const std::string& folder,
                                               int count, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::vector<tessaly::SimilarNodePtr> out;
    for (int i = 0; i < count; ++i) {
        std::vector<Int> gray(42);
        for (auto& v : gray) v = static_cast<Int>(gen() % 256);
        out.push_back(t.node(folder + "/photo" + std::to_string(i) + ".jpg",
                             gen() & 0xFFFFFFFFFull, gray));
    }
    return out;
}

// A family: an original and copies each one fingerprint bit and a few gray values away from it
// (so up to two bits from each other), under paths that put copies before and after it.
std::vector<tessaly::SimilarNodePtr> family(NewLSHSearchTest& t, const std::string& folder,
                                            std::uint64_t original, int copies, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::vector<Int> gray(42);
    for (auto& v : gray) v = static_cast<Int>(gen() % 200);
    std::vector<tessaly::SimilarNodePtr> out{t.node(folder + "/m original.jpg", original, gray)};
    for (int c = 0; c < copies; ++c) {
        auto g = gray;
        g[gen() % 42] += 40;
        out.push_back(t.node(folder + "/" + std::string(1, static_cast<char>('a' + 2 * c)) +
                                 " copy.jpg",
                             original ^ (std::uint64_t{1} << (c * 4 + gen() % 4)), g));
    }
    return out;
}

// Among 110 photographs an 8-copy family is one group, whatever the other photographs.
TEST_F(NewLSHSearchTest, AFamilyOfNearCopiesIsOneGroupAmongManyPhotos) {
    for (unsigned run = 0; run < 50; ++run) {
        SCOPED_TRACE(run);
        table_.clear();
        const std::string folder = P + "/" + std::to_string(run);
        auto nodes = unrelated(*this, folder, 110, run);
        const auto copies = family(*this, folder, 0x5A5A5A5A5ull + run, 8, run);
        nodes.insert(nodes.end(), copies.begin(), copies.end());
        group(nodes, 3);
        std::vector<std::string> expected;
        for (const auto& c : copies) expected.push_back(c->url.path());
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(groups().count(expected)) << groups().size();
    }
}

// What a threshold groups, every larger threshold groups too, from 0 to 10.
TEST_F(NewLSHSearchTest, ALargerThresholdGroupsWhatASmallerOneGroups) {
    auto nodes = unrelated(*this, P, 110, 7);
    for (unsigned f = 0; f < 4; ++f) {
        const auto copies = family(*this, P + "/f" + std::to_string(f),
                                   0x123456789ull * (f + 3) & 0xFFFFFFFFFull, 2 + 2 * f, f);
        nodes.insert(nodes.end(), copies.begin(), copies.end());
    }
    nodes.push_back(node(P + "/twin 1.jpg", 0xF0F0F0F0Full));  // equal fingerprints
    nodes.push_back(node(P + "/twin 2.jpg", 0xF0F0F0F0Full));
    std::map<Int, Groups> at;
    for (Int threshold = 0; threshold <= 10; ++threshold) {
        for (const auto& n : nodes) n->similarHadChoose = false;
        group(nodes, threshold);
        at[threshold] = groups();
    }
    EXPECT_EQ(at[0], (Groups{{P + "/twin 1.jpg", P + "/twin 2.jpg"}}));
    EXPECT_EQ(at[3].size(), 5u);
    for (Int smaller = 0; smaller <= 10; ++smaller)
        for (Int larger = smaller + 1; larger <= 10; ++larger)
            EXPECT_TRUE(keptAt(at[smaller], at[larger], larger)) << "from " << smaller;
}

TEST_F(NewLSHSearchTest, WithoutMatchesKeysOfSeveralFilesAreListed) {
    auto a = node(P + "/a.jpg", 0);
    auto b = node(P + "/b.jpg", 0xFFFFFFFFFull);
    writeFile(P + "/a-2.jpg", std::string(20, 'x'));
    table_[a->name].push_back(URL::fileURLWithPath(P + "/a-2.jpg"));
    group({a, b}, 3);
    ASSERT_EQ(all()->childrens.size(), 1u);
    const auto& g = all()->childrens[0];
    EXPECT_EQ(g->title, a->name);
    EXPECT_EQ(groups(), (Groups{{P + "/a-2.jpg", P + "/a.jpg"}}));
    for (const auto& m : g->childrens)
        EXPECT_EQ(*std::any_cast<tessaly::SimilarNodePtr>(&m->attachInformation), a);
    EXPECT_EQ(g->size, 30);
}

// Two features grouping at once each work on band tables of their own: neither sees the
// other's pictures, and neither's tables are refilled under its search.
TEST_F(NewLSHSearchTest, TwoFeaturesGroupAtOnceEachWithItsOwnTables) {
    struct Scan {
        std::shared_ptr<tessaly::FeatureInformation> feature;
        std::shared_ptr<platform::SerialGCDService> runner;
        std::shared_ptr<tessaly::CategoryInformation> all;
        std::vector<tessaly::SimilarNodePtr> nodes;
        SimilarScanService::ImageTable table;
        std::string folder;
    };
    std::vector<Scan> scans(2);
    for (size_t s = 0; s < scans.size(); ++s) {
        Scan& scan = scans[s];
        scan.feature = feature(kFeatureID + 1 + static_cast<Int>(s));
        scan.runner = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
        scan.folder = P + "/" + std::to_string(s);
        table_.clear();
        for (int i = 0; i < 150; ++i)
            scan.nodes.push_back(node(scan.folder + "/n" + std::to_string(i) + ".jpg",
                                      (uint64_t(i + 300 * s) * 0x9E3779B97F4A7C15ull) >> 28));
        scan.nodes.push_back(node(scan.folder + "/x.jpg", 0xABCDEF123ull + s));
        scan.nodes.push_back(node(scan.folder + "/y.jpg", 0xABCDEF123ull + s));
        scan.table = table_;
        scan.all = std::make_shared<tessaly::CategoryInformation>(
            0, 0, "All", platform::Image(), 0, "", 1, std::vector<URL>{},
            std::vector<std::shared_ptr<tessaly::FileInformation>>{}, scan.feature, std::any(), 0,
            false);
        scan.feature->categoryInfo = {scan.all};
        SuperScanService::setScanStatus(scan.feature->finderID(), State::start);
    }
    std::atomic<int> done{0};
    for (auto& scan : scans)
        scan.runner->asyncRun(
            [&scan, &done] {
                SimilarScanService::NewLSHSearch(
                    scan.runner, scan.feature, scan.all, scan.nodes, scan.table, 6, 3, 0, nullptr,
                    [&done](const auto&, tessaly::Int64) { ++done; }, nullptr);
            },
            [](auto) {});
    ASSERT_TRUE(pumpUntil([&] { return done.load() == 2; }));
    settle();
    for (const auto& scan : scans) {
        ASSERT_EQ(scan.all->childrens.size(), 1u) << scan.folder;
        std::set<std::string> members;
        for (const auto& m : scan.all->childrens[0]->childrens) members.insert(m->url.path());
        EXPECT_EQ(members, (std::set<std::string>{scan.folder + "/x.jpg", scan.folder + "/y.jpg"}));
    }
}

TEST_F(NewLSHSearchTest, AStopBeforeTheResultEndsWithZeroAndNoFinishLine) {
    auto a = node(P + "/a.jpg", 0);
    auto b = node(P + "/b.jpg", 0);
    scantest::ThreadedRecorder r(mainThread_);
    SuperScanService::setScanStatus(kFeatureID, State::suspend);
    auto all = std::make_shared<tessaly::CategoryInformation>(
        0, 0, "All", platform::Image(), 0, "", 1, std::vector<URL>{},
        std::vector<std::shared_ptr<tessaly::FileInformation>>{}, feature_, std::any(), 0, false);
    dispatch_->asyncRun(
        [&, all, done = r.onFeatureDone()] {
            SimilarScanService::NewLSHSearch(dispatch_, feature_, all, {a, b}, table_, 6, 3, 0,
                                             nullptr, done, nullptr);
        },
        [](auto) {});
    ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
    settle();
    EXPECT_EQ(r.events(), std::vector<std::string>{"done 0"});
    EXPECT_TRUE(all->childrens.empty());
    EXPECT_EQ(similarLog(), std::vector<std::string>{"SimilarScanService stopSimilar Supend"});
    EXPECT_TRUE(SuperScanService::scanStatusIs(kFeatureID, State::end));
}

}  // namespace
}  // namespace similartest
