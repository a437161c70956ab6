// Which items of the common folders belong to an application, and how its category is filled:
// bundle, copies, related items and vendor searches, sizes, totals and stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Platform/Foundation/Bundle.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Scan/Uninstall/UninstallMatching.h"
#include "tests/Tessaly/Scan/Uninstall/UninstallFilesFixture.h"
#include "tests/support/FaultFileManager.h"

namespace uninstalltest {
namespace {

using Lines = std::vector<std::string>;
using Paths = std::set<std::string>;

class UninstallMatchTest : public UninstallFilesFixture {};

TEST_F(UninstallMatchTest, NamesAndIdentifiersAreMatchedAtTheStartAsWholeCharacters) {
    app("/Applications/Sketch.app", "com.example.sketch");
    struct Item {
        std::string path;
        bool folder;
        bool matches;
    };
    const std::string p = lib_ + "/Preferences/", s = lib_ + "/Application Support/";
    const std::vector<Item> items = {
        {p + "Sketch.plist", false, true},
        {s + "Sketch Settings", true, true},
        {s + "Sketch.", true, true},  // trailing dots and blanks are no part of a name
        {lib_ + "/Logs/Sketch ", false, true},
        {lib_ + "/Logs/Sketch.log", false, true},
        {lib_ + "/Logs/Sketch-helper_2.log", false, true},
        {lib_ + "/Logs/Sketchbar.log", false, false},  // another name, file or folder
        {p + "com.example.sketch.plist", false, true},
        {"/Library/LaunchAgents/com.example.sketch.agent.plist", false, true},
        {lib_ + "/Cache/com.example.sketch", true, true},
        {p + "sketch.plist", false, false},
        {p + "MySketch.plist", false, false},
        {p + "com.example.sketc.plist", false, false},
        {p + "com.example.sketchbar.plist", false, false},  // another identifier
        {s + "Sketchbar", true, false},                     // another application's folder
        {lib_ + "/Containers/Sketch2.bundle", true, false},
        {lib_ + "/Caches/Sketch.cache", false, false},  // not a common folder
        {p + ".Sketch.plist", false, false},            // hidden
        {s + "Vendor/Sketch.db", false, false},         // nested
    };
    Lines given;
    Paths want, wantGiven;
    for (const auto& item : items) {
        if (item.folder) {
            mkdir(item.path);
            writeFile(item.path + "/data", "x");
        } else {
            writeFile(item.path, "x");
        }
        given.push_back(item.path);
        if (item.matches) want.insert(item.path);
    }
    const std::string sketch = "/Applications/Sketch.app";
    EXPECT_EQ(UninstallScanService::machAppInfoList(sketch, std::nullopt), want);

    // A given list is tested in full (nested items and other folders too), each path once.
    given.push_back(p + "Sketch.plist");
    wantGiven = want;
    wantGiven.insert({s + "Vendor/Sketch.db", lib_ + "/Caches/Sketch.cache"});
    EXPECT_EQ(UninstallScanService::machAppInfoList(sketch, given), wantGiven);
    // The shallow listing and getAllCommonPath() agree.
    EXPECT_EQ(
        UninstallScanService::machAppInfoList(sketch, UninstallScanService::getAllCommonPath()),
        want);
}

// The shape that keeps a name from any application's name: after one known extension, two
// labels or more, the first of 2 to 6 lower-case letters, each of letters, digits and "-".
TEST(UninstallNameTest, NamesThatReadLikeIdentifiers) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"com.app", false},        {"io.github.x", true},
        {"de.foo.bar", true},      {"notes.txt", true},
        {"Foo.plist", false},      {"foo.log", false},
        {"Foo.", false},           {"Foo ", false},
        {"com.app.plist ", true},  {"com.example.Editor.savedState", true},
        {"Com.example.x", false},  {"company.x", false},
        {"com..x", false},         {"com.my app", false},
        {"com.x_y", false},        {"node.js", true},
        {"Sketch Pad.app", false},
    };
    for (const auto& [name, identifierLike] : cases)
        EXPECT_EQ(tessaly::uninstall::readsLikeIdentifier(name), identifierLike) << name;
}

TEST_F(UninstallMatchTest, TheDisplayNameReplacesTheFileNameAndAccentsCompareCanonically) {
    app("/Applications/Foo.app", "com.example.foo", "Foo Pro");
    app("/Applications/Cafe\xCC\x81.app", "com.example.cafe");  // decomposed é
    const std::string p = lib_ + "/Preferences/";
    for (const char* name : {"Foo.plist", "Foo Pro.plist", "Caf\xC3\xA9 Data.plist",  // composed é
                             "Cafe.plist", "Cafe\xCC\x81s.plist"})
        writeFile(p + name, "x");
    EXPECT_EQ(UninstallScanService::machAppInfoList("/Applications/Foo.app", std::nullopt),
              Paths{p + "Foo Pro.plist"});
    // "Cafe" is not the start of "Café": the accent belongs to the character; "Cafés" is
    // another name.
    EXPECT_EQ(UninstallScanService::machAppInfoList("/Applications/Cafe\xCC\x81.app", std::nullopt),
              (Paths{p + "Caf\xC3\xA9 Data.plist"}));
}

TEST_F(UninstallMatchTest, WithoutABundleIdentifierNothingMatches) {
    mkdir("/Applications/Plain.app");  // a folder without Info.plist
    writeFile(lib_ + "/Preferences/Plain.plist", "x");
    writeFile(lib_ + "/Preferences/Gone.plist", "x");
    EXPECT_TRUE(
        UninstallScanService::machAppInfoList("/Applications/Plain.app", std::nullopt).empty());
    EXPECT_TRUE(
        UninstallScanService::machAppInfoList("/Applications/Gone.app", std::nullopt).empty());
}

// People's shared folder holds their files: a common word as an application's name claims
// nothing there, only an item of the user's named exactly as the identifier.
TEST_F(UninstallMatchTest, InTheSharedFolderOnlyTheUsersItemNamedAsTheIdentifierCounts) {
    TEMPROOT_REQUIRE_ROOT();
    const std::map<std::string, std::string> apps = {
        {"Documents", "com.example.documents"},
        {"Backup", "com.example.backup"},
        {"Sketch Pad", "com.example.sketchpad"},
    };
    for (const auto& [name, identifier] : apps) app("/Applications/" + name + ".app", identifier);
    const std::string u = "/Users/Shared/";
    writeFile(u + "Documents/family budget.xlsx", "x");
    writeFile(u + "Backup/photos.zip", "x");
    const std::vector<std::pair<std::string, std::string>> items = {
        // path -> the owner's name, "" for none
        {u + "Documents", ""},
        {u + "Backup", ""},
        {u + "Sketch Pad", ""},
        {u + "Sketch Pad.plist", ""},
        {u + "com.example.sketchpad", "Sketch Pad"},
        {u + "com.example.sketchpad.plist", ""},
        {u + "com.example.documents", ""},  // another user's
        {lib_ + "/Application Support/Backup", "Backup"},
    };
    for (const auto& [path, owner] : items)
        if (!exists(path)) writeFile(path, "x");
    chown(u + "com.example.documents", testsupport::kNobodyUID);
    for (const auto& [name, identifier] : apps) {
        const Paths claimed =
            UninstallScanService::machAppInfoList("/Applications/" + name + ".app", std::nullopt);
        for (const auto& [path, owner] : items)
            EXPECT_EQ(claimed.count(path) == 1, owner == name) << path << " claimed by " << name;
    }
}

// Every installed bundle is an owner (in ~/Applications, in Utilities, or only known to
// Spotlight outside the listed roots); an item goes to the one application that claims it most
// closely, or to none: short or hostile identifiers and names, ties and Apple's names included.
TEST_F(UninstallMatchTest, ClaimsGoToTheOneClosestInstalledOwnerOrToNone) {
    const std::string h = home();
    const std::map<std::string, std::pair<std::string, std::string>> apps = {
        // key -> path, identifier
        {"Foo", {"/Applications/Foo.app", "com.example.foo"}},
        {"Foo Pro", {h + "/Applications/Foo Pro.app", "com.example.foo.pro"}},
        {"Foo Tools", {"/Volumes/Other/Apps/Foo Tools.app", "com.example.footools"}},
        {"Go", {"/Applications/Go.app", "com.example.go"}},
        {"R", {"/Applications/R.app", "com.example.r"}},
        {"com.apple", {"/Applications/Apple Tool.app", "com.apple"}},
        {"org", {"/Applications/Org.app", "org"}},
        {"com", {"/Applications/com.app", "com.example.comapp"}},
        {"com.app", {"/Applications/com.app.app", "com.example.dotted"}},
        {"org.tools", {"/Applications/org.tools.app", "com.example.orgtools"}},
        {"net", {"/Applications/net.app", "com.example.net"}},
        {"Bar one", {"/Applications/Utilities/Bar.app", "com.one.bar"}},
        {"Bar two", {h + "/Applications/Bar.app", "com.two.bar"}},
        {"Safari", {"/Applications/Safari.app", "com.apple.Safari"}},
    };
    for (const auto& [key, app] : apps) this->app(app.first, app.second);
    mdfindPrints({"/Volumes/Other/Apps/Foo Tools.app"});
    const std::string p = lib_ + "/Preferences/", s = lib_ + "/Application Support/";
    const std::vector<std::pair<std::string, std::string>> items = {
        // path -> the owner's key, "" for none
        {p + "com.apple.Safari.plist", "Safari"},
        {p + "com.apple.mail.plist", ""},
        {lib_ + "/Containers/com.apple.Notes", ""},
        {p + "com.apple.finder.plist", ""},
        {p + "com.app.plist", ""},
        {p + "org.plist", ""},
        // Names that read like identifiers are some vendor's: no name claims them.
        {p + "com.othervendor.tool.plist", ""},
        {lib_ + "/Containers/com.othervendor.tool", ""},
        {"/Library/LaunchDaemons/com.othervendor.driver.plist", ""},
        {lib_ + "/Logs/com.vendor.sync.log", ""},
        {lib_ + "/Logs/org.tools.sync.log", ""},
        {lib_ + "/Containers/com.app.helper", ""},
        {s + "com.app Samples", "com.app"},
        {s + "com.velmora.Klarevo", ""},
        {s + "net.example.cache", ""},
        {s + "net", "net"},
        {s + "net Helper", ""},
        {s + "Foo.", "Foo"},
        {s + "Foo ", "Foo"},
        {s + "Foo Settings", ""},  // a name of fewer than four characters is no prefix
        {"/Users/Shared/Gordon taxes 2024.pdf", ""},
        {lib_ + "/Logs/GoogleUpdater.log", ""},
        {lib_ + "/Logs/Go.log", ""},
        {p + "com.example.go.plist", "Go"},
        {"/Users/Shared/Rent 2023.xlsx", ""},
        {s + "R", "R"},
        {p + "com.example.r.plist", "R"},
        {s + "Foo", "Foo"},
        {p + "com.example.foo.plist", "Foo"},
        {s + "Foo Pro", "Foo Pro"},
        {lib_ + "/Containers/com.example.foo.pro", "Foo Pro"},
        {"/Library/LaunchDaemons/com.example.foo.pro.helper.plist", "Foo Pro"},
        {s + "Foo Tools", "Foo Tools"},
        {s + "Bar", ""},  // two applications named Bar: a tie is nobody's
        {p + "com.one.bar.plist", "Bar one"},
        {p + "com.two.bar.plist", "Bar two"},
    };
    Lines given;
    for (const auto& [path, owner] : items) {
        writeFile(path, "x");
        given.push_back(path);
    }
    std::map<std::string, Paths> claimedBy;
    for (const auto& [key, app] : apps)
        claimedBy[key] = UninstallScanService::machAppInfoList(app.first, given);
    for (const auto& [path, owner] : items)
        for (const auto& [key, claimed] : claimedBy)
            EXPECT_EQ(claimed.count(path) == 1, key == owner) << path << " claimed by " << key;
}

// This product's own items (what its identifier claims, its privileged helper's tool and job,
// its Application Support folder) are never offered, whichever application is searched.
TEST_F(UninstallMatchTest, TheProductsOwnItemsAreNeverOffered) {
    app("/Applications/Klarevo.app", "com.velmora.Klarevo");
    app("/Applications/Klarevo Helper.app", "com.velmora.KlarevoHelper");
    app("/Applications/Velmora.app", "com.velmora.tools");
    struct MainBundle {
        std::shared_ptr<const platform::Bundle> saved = platform::Bundle::mainBundle();
        ~MainBundle() { platform::Bundle::setMain(saved); }
    } restore;
    platform::Bundle::setMain("/Applications/Klarevo.app");
    const std::string s = lib_ + "/Application Support/";
    const Lines own = {
        "/Library/PrivilegedHelperTools/com.velmora.KlarevoHelper",
        "/Library/LaunchDaemons/com.velmora.KlarevoHelper.plist",
        s + "com.velmora.Klarevo",
        lib_ + "/Preferences/com.velmora.Klarevo.plist",
        s + "Klarevo",
        lib_ + "/Logs/Klarevo Helper.log",
    };
    for (const auto& path : own) writeFile(path, "x");
    writeFile(lib_ + "/Preferences/com.velmora.tools.plist", "x");
    for (const char* bundle : {"/Applications/Klarevo.app", "/Applications/Klarevo Helper.app",
                               "/Applications/Velmora.app"})
        for (const auto& path : UninstallScanService::machAppInfoList(bundle, std::nullopt))
            EXPECT_EQ(std::count(own.begin(), own.end(), path), 0)
                << path << " offered for " << bundle;
    EXPECT_EQ(UninstallScanService::machAppInfoList("/Applications/Velmora.app", std::nullopt),
              Paths{lib_ + "/Preferences/com.velmora.tools.plist"});
}

TEST_F(UninstallMatchTest, VendorQueriesAndTheirOutputPieces) {
    EXPECT_EQ(UninstallScanService::getSpecialAppSpecialFile("com.vmware"),
              Lines{"kMDItemFSName == *vmwarevm*"});
    EXPECT_EQ(UninstallScanService::getSpecialAppSpecialFile("com.parallels"),
              Lines{"kMDItemFSName == *pvm*"});
    for (const char* other :
         {"com.Parallels", "com.parallels.desktop.console", "com.vmware.fusion"})
        EXPECT_TRUE(UninstallScanService::getSpecialAppSpecialFile(other).empty()) << other;

    writeTool("/usr/bin/mdfind", "printf '%s\\n' \"$1\" two\n");
    EXPECT_EQ(UninstallScanService::getSpecialAppFile({"q"}), (Lines{"q", "two", ""}));
    writeTool("/usr/bin/mdfind", "exit 0\n");
    EXPECT_EQ(UninstallScanService::getSpecialAppFile({"q"}), Lines{""});
}

class UninstallRelatedTest : public UninstallFilesFixture {};

TEST_F(UninstallRelatedTest, BundleCopiesAndRelatedItemsInOrderWithTotalsByKind) {
    app("/Applications/Foo.app", "com.example.foo", "", 300);
    app(home() + "/Applications/Foo.app", "com.example.foo", "", 200);
    app("/Applications/Level1.app", "com.example.level1", "", 50);
    writeFile(lib_ + "/Preferences/com.example.foo.plist", std::string(7, 'p'));
    mkdir(lib_ + "/Application Support/Foo");
    writeFile(lib_ + "/Application Support/Foo/a", std::string(11, 'a'));
    writeFile(lib_ + "/Application Support/Foo/.b", std::string(13, 'b'));
    mdlsAnswers({});

    auto foo = record("/Applications/Foo.app", "Foo");
    foo->setFinderID(4);
    foo->childrenCateogry.emplace();
    foo->childrenCateogry->push_back(record(home() + "/Applications/Foo.app", "Foo", 2));
    foo->childrenCateogry->push_back(record("/Applications/Level1.app", "Level1", 3));
    auto f = fill(foo);

    ASSERT_EQ(f.calls, 1);
    EXPECT_EQ(f.category, foo);
    const Lines want = {"/Applications/Foo.app", home() + "/Applications/Foo.app",
                        lib_ + "/Application Support/Foo",
                        lib_ + "/Preferences/com.example.foo.plist"};
    EXPECT_EQ(entryPaths(*foo), want);
    ASSERT_TRUE(foo->childrenCateogry);
    EXPECT_TRUE(foo->childrenCateogry->empty());  // the level-3 one is gone without an entry
    const Int64 bundle =
        300 + static_cast<Int64>(read("/Applications/Foo.app/Contents/Info.plist").size());
    const Int64 copy =
        200 + static_cast<Int64>(read(home() + "/Applications/Foo.app/Contents/Info.plist").size());
    std::vector<Int64> sizes;
    for (const auto& e : foo->childrens) {
        sizes.push_back(e->size);
        EXPECT_EQ(e->finderID(), 0);
        EXPECT_EQ(e->parentFinderID, 4);
        EXPECT_EQ(e->parentCategoryInfo(), foo);
    }
    EXPECT_EQ(sizes, (std::vector<Int64>{bundle, copy, 24, 7}));
    EXPECT_EQ(foo->size, bundle + copy + 24 + 7);
    // The bundle counts as a folder of its Spotlight size (none here); the copy and the folder
    // by their measures, the preference file as a file.
    EXPECT_EQ(f.totals->folderNumber, 3);
    EXPECT_EQ(f.totals->folderSize, copy + 24);
    EXPECT_EQ(f.totals->fileNumber, 1);
    EXPECT_EQ(f.totals->fileSize, 7);

    // A second call numbers its entries after the first call's.
    fill(foo);
    EXPECT_EQ(foo->childrens.front()->finderID(), 4);
    EXPECT_EQ(entryPaths(*foo).size(), 3u);  // the copy is no longer a sub-category
}

TEST_F(UninstallRelatedTest, SpotlightSizesAboveOneMebibyteStandInForTheWalk) {
    const std::string main = "/Applications/Foo.app", copy = home() + "/Applications/Foo.app";
    app(main, "com.example.foo", "", 100);
    app(copy, "com.example.foo", "", 100);
    const Int64 walked = 100 + static_cast<Int64>(read(main + "/Contents/Info.plist").size());
    struct Case {
        const char* name;
        std::map<std::string, std::string> mdls;
        Int64 bundleSize, copySize;
    };
    const std::vector<Case> cases = {
        {"exactly the threshold is walked", {{main, "kMDItemFSSize = 1048576"}}, walked, walked},
        {"one byte above is taken, by the copy too",
         {{main, "kMDItemFSSize = 1048577"}, {copy, "kMDItemFSSize = 9999999"}},
         1048577,
         1048577},
        {"the copy's own size when the main one has none",
         {{copy, "kMDItemFSSize = 2000000"}},
         walked,
         2000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mdlsAnswers(c.mdls);
        all()->childrenCateogry->clear();
        auto foo = record(main, "Foo");
        foo->childrenCateogry.emplace();
        foo->childrenCateogry->push_back(record(copy, "Foo", 2));
        auto f = fill(foo);
        ASSERT_EQ(foo->childrens.size(), 2u);
        EXPECT_EQ(foo->childrens[0]->size, c.bundleSize);
        EXPECT_EQ(foo->childrens[1]->size, c.copySize);
        EXPECT_EQ(f.totals->folderNumber, 2);
    }
}

// A file manager that asks for a stop when a walk starts at one path.
class StopOnWalk : public testsupport::FaultFileManager {
  public:
    StopOnWalk(std::string path, Int feature) : path_(std::move(path)), feature_(feature) {}
    std::shared_ptr<platform::DirectoryEnumerator> enumerator(
        const URL& url, const std::vector<platform::URLResourceKey>& keys,
        platform::NSDirectoryEnumerationOptions options,
        platform::DirectoryEnumerationErrorHandler handler) override {
        if (url.path() == path_ || url.path() == path_ + "/")
            SuperScanService::setScanStatus(feature_, State::suspend);
        return FaultFileManager::enumerator(url, keys, options, std::move(handler));
    }

  private:
    std::string path_;
    Int feature_;
};

TEST_F(UninstallRelatedTest, AStopEndsTheSearchAtTheNextCheck) {
    const std::string main = "/Applications/VMware Fusion.app";
    const std::string copy1 = home() + "/Applications/VMware Fusion.app";
    const std::string copy2 = "/Users/Shared/VMware Fusion.app";
    app(main, "com.vmware.fusion", "", 10);
    app(copy1, "com.vmware.fusion", "", 10);
    app(copy2, "com.vmware.fusion", "", 10);
    writeFile(lib_ + "/Preferences/com.vmware.fusion.plist", "x");
    mkdir(lib_ + "/Logs/VMware Fusion");
    writeFile(lib_ + "/Logs/VMware Fusion/log", "xy");
    writeFile(home() + "/VMs/Win.vmwarevm/disk.vmdk", "vm");
    writeTool("/usr/bin/mdfind", "echo " + home() + "/VMs/Win.vmwarevm\n");
    mdlsAnswers({});
    struct Case {
        const char* name;
        std::string stopAt;  // "" stops before the call
        Lines entries;       // the category's entries afterwards
        Int folders;         // totals
    };
    auto old = std::make_shared<tessaly::FileInformation>(
        0, 0, 0, "old", platform::Image(), 5, platform::Date::now(), URL::fileURLWithPath("/old"),
        "", true, false, std::any(), std::vector<std::shared_ptr<tessaly::FileInformation>>{},
        nullptr, 1, 0, nullptr);
    const std::vector<Case> cases = {
        {"before the call", "", {"/old"}, 0},
        {"while the copies are handled", copy1, {"/old"}, 2},
        {"after the related items", lib_ + "/Logs/VMware Fusion", {"/old"}, 4},
        {"never",
         "/nothing",
         {main, copy1, copy2, lib_ + "/Logs/VMware Fusion",
          lib_ + "/Preferences/com.vmware.fusion.plist", home() + "/VMs/Win.vmwarevm"},
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SuperScanService::setScanStatus(kFeatureID,
                                        c.stopAt.empty() ? State::suspend : State::start);
        tessaly::setFileManager(std::make_shared<StopOnWalk>(c.stopAt, kFeatureID));
        all()->childrenCateogry->clear();
        auto vm = record(main, "VMware Fusion");
        vm->childrens = {old};
        vm->size = 5;
        vm->childrenCateogry.emplace();
        vm->childrenCateogry->push_back(record(copy1, "VMware Fusion", 2));
        vm->childrenCateogry->push_back(record(copy2, "VMware Fusion", 2));
        auto f = fill(vm);
        ASSERT_EQ(f.calls, 1);
        EXPECT_EQ(entryPaths(*vm), c.entries);
        EXPECT_EQ(f.totals->folderNumber, c.folders);
        EXPECT_EQ(vm->childrenCateogry->size(), c.stopAt.empty() ? 2u : 0u);
        if (c.entries.size() == 1) {
            EXPECT_EQ(vm->size, 5);
        }
    }
}

TEST_F(UninstallRelatedTest, ItemsOfOtherApplicationsAndOtherUsersStayOut) {
    TEMPROOT_REQUIRE_ROOT();
    app("/Applications/Sketch.app", "com.example.sketch", "", 10);
    app("/Applications/Sketch Pro.app", "com.example.sketchpro", "", 10);
    app("/Applications/Chrome.app", "com.google.Chrome", "", 10);
    app("/Applications/Canary.app", "com.google.Chrome.canary", "", 10);
    app("/Users/Shared/Sketch.app", "com.example.sketch", "", 10);
    const std::string p = lib_ + "/Preferences/";
    for (const char* name : {"Sketch Settings", "Sketch Pro Settings", "com.google.Chrome.plist",
                             "com.google.Chrome.canary.plist"})
        writeFile(p + name, "x");
    mdlsAnswers({});

    auto sketch = record("/Applications/Sketch.app", "Sketch");
    record("/Applications/Sketch Pro.app", "Sketch Pro");
    auto chrome = record("/Applications/Chrome.app", "Chrome");
    record("/Applications/Canary.app", "Canary");
    // The copy in /Users/Shared is an entry as a copy, once.
    sketch->childrenCateogry.emplace();
    sketch->childrenCateogry->push_back(record("/Users/Shared/Sketch.app", "Sketch", 2));

    auto f = fill(sketch);
    EXPECT_EQ(entryPaths(*sketch), (Lines{"/Applications/Sketch.app", "/Users/Shared/Sketch.app",
                                          p + "Sketch Settings"}));
    EXPECT_EQ(f.totals->folderNumber, 2);
    Int64 sum = 0;
    for (const auto& e : sketch->childrens) sum += e->size;
    EXPECT_EQ(sketch->size, sum);
    fill(chrome);
    EXPECT_EQ(entryPaths(*chrome),
              (Lines{"/Applications/Chrome.app", p + "com.google.Chrome.plist"}));
}

// A vendor's search runs for identifiers that begin with the vendor's, and keeps only what is
// one of its virtual machines in the user's home: a real folder named with its extension, below
// the home's top folders, the user's own. While another installed bundle of the vendor could
// claim them as well they are nobody's. What is kept is offered unticked.
TEST_F(UninstallRelatedTest, VendorSearchesKeepOnlyTheVendorsVirtualMachines) {
    TEMPROOT_REQUIRE_ROOT();
    const std::string h = home();
    const std::string vm = h + "/Virtual Machines/Win.vmwarevm";
    writeFile(vm + "/disk.vmdk", "vm");
    writeFile(h + "/Documents/notes on vmwarevm layout.txt", "notes");
    writeFile(h + "/Pictures/cat.png", "png");
    writeFile(h + "/Projects/vmwarevm-tools/build.sh", "sh");
    writeFile(h + "/Top.vmwarevm/disk.vmdk", "vm");
    writeFile(h + "/VMs/File.vmwarevm", "a file");
    writeFile(h + "/VMs/Theirs.vmwarevm/disk.vmdk", "vm");
    chown(h + "/VMs/Theirs.vmwarevm", testsupport::kNobodyUID);
    writeFile(h + "/Elsewhere/Linked.vmwarevm/disk.vmdk", "vm");
    root().symlink(h + "/Linked VMs", h + "/Elsewhere");
    writeFile("/Users/bob/VMs/Bob.vmwarevm/disk.vmdk", "vm");
    writeFile("/VMs/Root.vmwarevm/disk.vmdk", "vm");
    // What a real index, or a hostile one, answers for "*vmwarevm*".
    mdfindPrints({vm, h + "/Documents", h + "/Pictures",
                  h + "/Documents/notes on vmwarevm layout.txt", h + "/Projects/vmwarevm-tools", h,
                  "/", "/Users", h + "/Top.vmwarevm", h + "/VMs/File.vmwarevm",
                  h + "/VMs/Theirs.vmwarevm", h + "/Linked VMs/Linked.vmwarevm",
                  h + "/VMs/../Virtual Machines/Win.vmwarevm", "/Users/bob/VMs/Bob.vmwarevm",
                  "/VMs/Root.vmwarevm", vm});
    mdlsAnswers({});
    app("/Applications/Fusion.app", "com.vmware.fusion", "", 10);
    app("/Applications/Horizon.app", "com.example.com.vmware.horizon", "", 10);
    app("/Applications/Ware.app", "com.vmwarez.tool", "", 10);
    auto hits = [&](const std::string& path) {
        auto c = record(path, "App");
        fill(c);
        Lines out;
        for (const auto& e : c->childrens) {
            EXPECT_EQ(e->state, 0) << e->url.path();
            if (e->url.path() != path) out.push_back(e->url.path());
        }
        return out;
    };
    EXPECT_EQ(hits("/Applications/Fusion.app"), Lines{vm});
    EXPECT_TRUE(hits("/Applications/Horizon.app").empty());  // not the vendor's identifier
    EXPECT_TRUE(hits("/Applications/Ware.app").empty());
    // With another product of the vendor installed the machines could be either's.
    app(h + "/Applications/VMware Horizon.app", "com.vmware.horizon", "", 10);
    EXPECT_TRUE(hits("/Applications/Fusion.app").empty());
    EXPECT_TRUE(hits(h + "/Applications/VMware Horizon.app").empty());
}

// The search asks items against what the last finished scan found, not against the live list a
// new scan may be emptying: Foo Pro's files stay out with the list gone.
TEST_F(UninstallRelatedTest, OtherApplicationsComeFromTheScanNotTheLiveList) {
    app("/Applications/Sketch.app", "com.example.sketch", "", 10);
    app("/Users/Shared/Apps/Sketch Pro.app", "com.example.sketchpro", "", 10);
    writeFile(lib_ + "/Preferences/Sketch Pro Settings", "x");
    writeFile(lib_ + "/Preferences/Sketch Settings", "x");
    mdfindPrints({"/Applications/Sketch.app", "/Users/Shared/Apps/Sketch Pro.app"});
    mdlsAnswers({});
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    auto sketch = leaderAt("/Applications/Sketch.app");
    ASSERT_TRUE(sketch);
    all()->childrenCateogry->clear();
    writeTool("/usr/bin/mdfind", "exit 0\n");
    fill(sketch);
    EXPECT_EQ(entryPaths(*sketch),
              (Lines{"/Applications/Sketch.app", lib_ + "/Preferences/Sketch Settings"}));
}

// Makers' layouts and names, uninstalled one application at a time: a plain folder in
// /Applications is where a maker keeps its bundle (one level down) and is no owner, so a
// user's folder named like an application cancels nothing; a shown name that reads like an
// identifier claims what is named exactly so; a maker's launchd jobs and helper tools go with
// its last application; a folder of the maker's other application stays.
TEST_F(UninstallRelatedTest, MakersLayoutsShownNamesAndHelpers) {
    const std::string s = lib_ + "/Application Support/", p = lib_ + "/Preferences/",
                      l = lib_ + "/Logs/", d = "/Library/LaunchDaemons/",
                      t = "/Library/PrivilegedHelperTools/";
    const std::string photoshop = "/Applications/Adobe Photoshop 2024/Adobe Photoshop 2024.app";
    const std::map<std::string, std::string> apps = {
        {photoshop, "com.adobe.Photoshop"},
        {"/Applications/Slack.app", "com.tinyspeck.slackmacgap"},
        {"/Applications/zoom.us.app", "us.zoom.xos"},
        {"/Applications/Docker.app", "com.docker.docker"},
        {"/Applications/Microsoft Word.app", "com.microsoft.Word"},
        {"/Applications/Microsoft Excel.app", "com.microsoft.Excel"},
        {"/Applications/Steam.app", "com.valvesoftware.steam"},
        {"/Applications/Steam Link.app", "com.valvesoftware.steamlink"},
        {"/Applications/Dropbox.app", "com.getdropbox.dropbox"},
    };
    for (const auto& [path, identifier] : apps) app(path, identifier, "", 10);
    // Dropbox's updater: an agent of another maker's key whose program is a bundle of its own.
    const std::string updater = lib_ + "/DropboxMacUpdate.app",
                      agent = lib_ + "/LaunchAgents/com.dropbox.DropboxMacUpdate.agent.plist";
    app(updater, "com.dropbox.DropboxMacUpdate", "", 10);
    job(agent, updater + "/Contents/MacOS/DropboxMacUpdate");
    writeFile("/Applications/Adobe Photoshop 2024/Read Me.txt", "x");
    writeFile("/Applications/Slack/meeting notes.txt", "the user's own");
    for (const std::string& item :
         {s + "Adobe Photoshop 2024/x", p + "com.adobe.Photoshop.plist", s + "Slack/x", l + "Slack/x",
          p + "com.tinyspeck.slackmacgap.plist", s + "zoom.us/x", l + "zoom.us/x",
          p + "us.zoom.xos.plist", t + "us.zoom.ZoomDaemon",
          p + "com.docker.docker.plist", t + "com.docker.vmnetd", t + "docker-socket-helper",
          p + "com.microsoft.Word.plist", p + "com.microsoft.Excel.plist",
          p + "com.microsoft.office.plist", t + "com.microsoft.autoupdate.helper", s + "Steam/x",
          s + "Steam Link/x", p + "com.valvesoftware.steamlink.plist"})
        writeFile(item, "x");
    job(d + "us.zoom.ZoomDaemon.plist", t + "us.zoom.ZoomDaemon");
    job(d + "com.docker.vmnetd.plist", t + "com.docker.vmnetd");
    job(d + "com.docker.socket.plist", t + "docker-socket-helper");
    job(d + "com.microsoft.autoupdate.helper.plist", t + "com.microsoft.autoupdate.helper");
    mdlsAnswers({});
    // Spotlight names the top level only; the maker's folder is looked into.
    mdfindPrints({"/Applications/Slack.app", "/Applications/zoom.us.app"});
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    Paths listedApps;
    for (const auto& [path, copies] : listed()) listedApps.insert(path);
    Paths installed;
    for (const auto& [path, identifier] : apps) installed.insert(path);
    EXPECT_EQ(listedApps, installed) << "a plain folder is no application";

    struct Row {
        std::string app;  // uninstalled
        Paths offered;    // besides the bundle
        Lines kept;
    };
    const std::vector<Row> rows = {
        {photoshop,
         {s + "Adobe Photoshop 2024", p + "com.adobe.Photoshop.plist"},
         {"/Applications/Adobe Photoshop 2024/Read Me.txt"}},
        {"/Applications/Slack.app",
         {s + "Slack", l + "Slack", p + "com.tinyspeck.slackmacgap.plist"},
         {"/Applications/Slack/meeting notes.txt"}},
        {"/Applications/zoom.us.app",
         {s + "zoom.us", l + "zoom.us", p + "us.zoom.xos.plist", d + "us.zoom.ZoomDaemon.plist",
          t + "us.zoom.ZoomDaemon"},
         {}},
        {"/Applications/Docker.app",
         {p + "com.docker.docker.plist", d + "com.docker.vmnetd.plist", t + "com.docker.vmnetd",
          d + "com.docker.socket.plist", t + "docker-socket-helper"},
         {}},
        // Excel stays installed: the maker's shared settings and its updater stay with it.
        {"/Applications/Microsoft Word.app",
         {p + "com.microsoft.Word.plist"},
         {p + "com.microsoft.office.plist", d + "com.microsoft.autoupdate.helper.plist",
          t + "com.microsoft.autoupdate.helper", p + "com.microsoft.Excel.plist"}},
        {"/Applications/Steam.app",
         {s + "Steam"},
         {s + "Steam Link", p + "com.valvesoftware.steamlink.plist"}},
        {"/Applications/Steam Link.app",
         {s + "Steam Link", p + "com.valvesoftware.steamlink.plist"},
         {s + "Steam"}},
        {"/Applications/Dropbox.app", {agent, updater}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.app);
        auto leader = leaderAt(row.app);
        ASSERT_TRUE(leader);
        fill(leader);
        Paths offered;
        for (const auto& path : entryPaths(*leader))
            if (path != row.app) offered.insert(path);
        EXPECT_EQ(offered, row.offered);
        for (const auto& kept : row.kept) EXPECT_TRUE(exists(kept)) << kept;
    }
}

TEST_F(UninstallRelatedTest, LinksAreListedAndMeasuredAsThemselves) {
    testsupport::OutsideFolder outside;
    const std::string big = outside.path() + "/big";
    {
        FILE* out = std::fopen(big.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(std::string(5000, 'z').c_str(), out);
        std::fclose(out);
    }
    app("/Applications/Foo.app", "com.example.foo", "", 10);
    root().rawSymlink("/Applications/Foo.app/Contents/Resources/linked", outside.path());
    root().rawSymlink(lib_ + "/Application Support/Foo", outside.path());
    mdlsAnswers({});
    auto foo = record("/Applications/Foo.app", "Foo");
    fill(foo);
    ASSERT_EQ(foo->childrens.size(), 2u);
    EXPECT_LT(foo->childrens[0]->size, 5000);
    const auto& link = foo->childrens[1];
    EXPECT_EQ(link->url.path(), lib_ + "/Application Support/Foo");
    EXPECT_EQ(link->fileKind, rawValue(tessaly::FilesKind::File));
    EXPECT_EQ(link->size, static_cast<Int64>(outside.path().size()));
}

TEST_F(UninstallRelatedTest, ACategoryWithoutAURLIsLeftAsItWas) {
    auto bare = std::make_shared<CategoryInformation>(
        0, 3, "Bare", platform::Image(), 9, "", rawValue(tessaly::CategoryInfomationKind::App),
        std::vector<URL>{}, std::vector<std::shared_ptr<tessaly::FileInformation>>{}, feature_,
        std::any(), 1, true);
    auto f = fill(bare);
    ASSERT_EQ(f.calls, 1);
    EXPECT_EQ(f.category, bare);
    EXPECT_EQ(f.totals->folderNumber + f.totals->fileNumber, 0);
    EXPECT_EQ(bare->size, 9);
}

}  // namespace
}  // namespace uninstalltest
