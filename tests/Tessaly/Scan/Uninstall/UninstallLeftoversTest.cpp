// Leftovers of removed applications and the application list after a clean (in memory and
// through a real deletion run).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/Bundle.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Scan/Uninstall/UninstallMatching.h"
#include "tests/Tessaly/Clean/CleanFixture.h"
#include "tests/Tessaly/Scan/Uninstall/UninstallFilesFixture.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/MakerRoot.h"

namespace uninstalltest {
namespace {

using Lines = std::vector<std::string>;
using tessaly::FileInformation;
using Entries = std::vector<std::shared_ptr<FileInformation>>;
using Categories = std::vector<std::shared_ptr<CategoryInformation>>;
using tessaly::CleanService;

class UninstallLeftoverTest : public UninstallFilesFixture {
  protected:
    // A finished application scan with these Spotlight results (none: the walk).
    void scanned(const Lines& spotlight) {
        if (spotlight.empty())
            root().remove("/usr/bin/mdfind");
        else
            mdfindPrints(spotlight);
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd(r);
    }

    // Title -> the entries' paths, of every leftover category.
    std::map<std::string, Lines> leftovers() {
        std::map<std::string, Lines> out;
        auto list = UninstallScanService::getLeftoverAppPath(feature_);
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]->finderID(), static_cast<Int>(i));
            Int64 sum = 0;
            for (const auto& e : list[i]->childrens) {
                EXPECT_EQ(e->finderID(), 0);
                sum += e->size;
            }
            EXPECT_EQ(list[i]->size, sum);
            out[list[i]->title] = entryPaths(*list[i]);
        }
        return out;
    }
};

TEST_F(UninstallLeftoverTest, NamesNoInstalledApplicationCarriesBecomeCategories) {
    app("/Applications/Editor.app", "com.example.Editor", "Editor");
    app("/Applications/Chrome.app", "com.google.Chrome", "Chrome");
    app("/Applications/Acme Writer.app", "com.acme.writer", "Acme Writer");
    scanned(
        {"/Applications/Editor.app", "/Applications/Chrome.app", "/Applications/Acme Writer.app"});
    const std::string p = lib_ + "/Preferences/", s = lib_ + "/Application Support/";
    for (const std::string& file : Lines{
             p + "com.example.Editor.plist", p + "net.example.Old.plist",
             lib_ + "/Saved Application State/com.example.Editor.savedState",
             p + "com.example.Editor.plist.lock", p + "com.apple.finder.plist",
             p + "com.applesoft.tool", p + ".hidden.plist", s + "Removed/inside.db", s + "Editor/x",
             s + "Google/x", s + "acme/x", s + "Chrome/x", "/Library/Preferences/google"})
        writeFile(file, "x");
    writeFile(lib_ + "/Containers/net.example.Old/data", "xy");
    writeFile(p + "net.example.Empty.plist", "");
    testsupport::writeInstallHistory(root(), {{"Removed", "net.example.removed"}});
    // The installed Editor's saved state and lock file are Editor's, not left over. A plain
    // name tells of an application only when the install history records it ("Removed"), not
    // otherwise ("google").
    EXPECT_EQ(leftovers(),
              (std::map<std::string, Lines>{
                  {"net.example.Old",
                   {lib_ + "/Containers/net.example.Old", p + "net.example.Old.plist"}},
                  {"Removed", {s + "Removed"}},
                  // Only "com.apple." names the system: another maker's "com.applesoft" does not.
                  {"com.applesoft.tool", {p + "com.applesoft.tool"}},
              }));
}

// What the system made, what an installed application owns (wherever it is installed, with
// Spotlight off too) and people's files are never offered; a removed application's are.
TEST_F(UninstallLeftoverTest, SystemItemsInstalledApplicationsFilesAndDocumentsAreNeverOffered) {
    TEMPROOT_REQUIRE_ROOT();
    app("/Applications/Editor.app", "com.example.Editor", "Editor");
    app("/Applications/Foo.app", "com.example.foo");
    app(home() + "/Applications/Tool.app", "com.example.tool");
    const std::string u = lib_, s = lib_ + "/Application Support/";
    const Lines never = {
        "/Library/Preferences/SystemConfiguration/preferences.plist",
        "/Library/Preferences/OpenDirectory/config",
        s + "MobileSync/Backup/x",
        s + "AddressBook/x",
        s + "Dock/x",
        s + "Knowledge/x",
        s + "CloudDocs/x",
        u + "/Preferences/ByHost/x",
        u + "/Preferences/loginwindow.plist",
        u + "/Preferences/com.apple.dock.plist",
        u + "/Logs/DiagnosticReports/x",
        u + "/Cookies/Cookies.binarycookies",
        "/Library/LaunchDaemons/com.example.Editor.helper.plist",
        "/Library/PrivilegedHelperTools/com.example.Editor.helper",
        u + "/LaunchAgents/com.example.Editor.updater.plist",
        u + "/Saved Application State/com.example.Editor.savedState/x",
        u + "/Containers/com.example.Editor.ShareExtension/x",
        u + "/Logs/Foo.log",
        u + "/Preferences/com.example.tool.plist",
        "/Users/Shared/Rent 2023.xlsx",
        "/Users/Shared/Gone Notes",
    };
    for (const auto& path : never) writeFile(path, "x");
    writeFile(u + "/Preferences/net.example.gone.plist", "x");
    const std::map<std::string, Lines> want = {
        {"net.example.gone", {u + "/Preferences/net.example.gone.plist"}}};
    // Through the Spotlight scan and through the walk that stands in without it.
    for (bool spotlight : {true, false}) {
        SCOPED_TRACE(spotlight ? "Spotlight" : "walk");
        if (spotlight)
            scanned({"/Applications/Editor.app"});
        else
            scanned({});
        EXPECT_EQ(leftovers(), want);
    }
}

// The system's own data in the common folders is never a leftover: what Apple's identifiers
// name, and the support folders it keeps under plain names, in another case and with a
// trailing blank too; a removed application whose name merely begins like one of them is offered.
TEST_F(UninstallLeftoverTest, ApplesOwnDataIsNeverALeftover) {
    app("/Applications/Editor.app", "com.example.Editor", "Editor");
    const std::string s = lib_ + "/Application Support/", c = lib_ + "/Containers/";
    const Lines apples = {
        s + "CloudKit",
        s + "DiskImages",
        s + "AppleMediaServices",
        s + "Apple Inc",
        s + "Accounts",
        s + "homed",
        s + "videosubscriptionsd",
        s + "AddressBook",
        s + "CallHistoryDB",
        s + "Knowledge",
        s + "MobileSync",
        s + "iCloud",
        s + "CallHistoryTransactions",
        s + "CloudDocs",
        s + "FileProvider",
        s + "ConfigurationProfiles",
        s + "DifferentialPrivacy",
        s + "FaceTime",
        s + "icdd",
        s + "identityservicesd",
        s + "networkserviceproxy",
        s + "locationaccessstored",
        s + "familycircled",
        s + "transparencyd",
        s + "askpermissiond",
        s + "com.apple.sharedfilelist",
        s + "com.apple.TCC",
        s + "CLOUDKIT ",
        c + "com.apple.Safari",
        c + "com.apple.mail",
        lib_ + "/Preferences/group.com.apple.notes.plist",
    };
    for (const auto& path : apples) writeFile(path + "/x", "x");
    writeFile(s + "CloudKitten/x", "x");  // a removed application's
    testsupport::writeInstallHistory(root(), {{"CloudKitten", "net.example.cloudkitten"}});
    scanned({"/Applications/Editor.app"});
    EXPECT_EQ(leftovers(), (std::map<std::string, Lines>{{"CloudKitten", {s + "CloudKitten"}}}));
}

// What may still be installed is never offered: an application on another volume, with
// Spotlight and without; a launchd job whose program is there, and that program; an
// application whose Info.plist is refused (it owns by its name); names an installed one owns
// but for a trailing dot or blank; the system's families of names; this product's own items.
TEST_F(UninstallLeftoverTest, OnlyWhatNothingInstalledMayOwnIsOffered) {
    TEMPROOT_REQUIRE_ROOT();
    // This product, installed where no scan looks.
    app("/opt/Klarevo.app", "com.velmora.Klarevo");
    struct MainBundle {
        std::shared_ptr<const platform::Bundle> saved = platform::Bundle::mainBundle();
        ~MainBundle() { platform::Bundle::setMain(saved); }
    } restore;
    platform::Bundle::setMain("/opt/Klarevo.app");
    app("/Applications/Editor.app", "com.example.Editor", "Editor");
    app("/Applications/Foo.app", "com.example.foo");
    app("/Volumes/Ext/Applications/Bar Tool.app", "com.example.bartool");
    testsupport::makeApp(root(), "/Applications/Big.app", "", "", 10);
    writeFile("/Applications/Big.app/Contents/Info.plist",
              "<plist><dict><key>CFBundleIdentifier</key><string>com.example.big</string>" +
                  std::string(1100000, ' ') + "</dict></plist>");
    const std::string u = lib_, s = lib_ + "/Application Support/";
    // A package's daemon: its program lies with the package, not among the helper tools that
    // applications install (those go by their maker, below).
    job("/Library/LaunchDaemons/org.example.vpnd.plist",
        "/Library/Application Support/Example VPN/vpnd");
    writeFile("/Library/Application Support/Example VPN/vpnd", "daemon");
    job("/Library/LaunchDaemons/org.example.olddaemon.plist",
        "/Library/PrivilegedHelperTools/org.example.olddaemon");
    writeFile("/Library/LaunchDaemons/org.example.broken.plist", "<plist><dict>");
    const Lines never = {
        u + "/Preferences/com.example.bartool.plist",
        s + "Bar Tool/data",
        "/Library/LaunchDaemons/org.example.vpnd.plist",
        "/Library/LaunchDaemons/org.example.broken.plist",
        s + "Big/data",
        u + "/Preferences/Big.plist",
        s + "Foo./data",
        s + "Foo /data",
        s + "MobileSync /Backup",
        s + "Mobile Sync/Backup",
        s + "AddressBook.bak/x",
        s + "Knowledge 2/x",
        "/Library/PrivilegedHelperTools/com.velmora.KlarevoHelper",
        "/Library/LaunchDaemons/com.velmora.KlarevoHelper.plist",
        s + "com.velmora.Klarevo/x",
        s + "Klarevo/x",
        u + "/Preferences/com.velmora.Klarevo.plist",
    };
    for (const auto& path : never)
        if (!exists(path)) writeFile(path, "x");
    writeFile(u + "/Preferences/net.example.gone.plist", "x");
    const std::map<std::string, Lines> want = {
        {"net.example.gone", {u + "/Preferences/net.example.gone.plist"}},
        {"org.example.olddaemon", {"/Library/LaunchDaemons/org.example.olddaemon.plist"}}};
    for (bool spotlight : {true, false}) {
        SCOPED_TRACE(spotlight ? "Spotlight" : "the walks");
        if (spotlight)
            scanned({"/Applications/Editor.app", "/Volumes/Ext/Applications/Bar Tool.app"});
        else
            scanned({});
        EXPECT_EQ(UninstallScanService::incompleteApplicationList(feature_), "");
        EXPECT_EQ(leftovers(), want);
    }
}

// After removals: a maker's folder or a user's folder in /Applications owns nothing, so the
// removed application's files are offered; a removed maker's helper (its launchd job and the
// tool it runs) is offered; while the maker has an installed application, what its key names
// stays, and so does a helper an installed application names as its own, or a package's daemon.
TEST_F(UninstallLeftoverTest, MakersFoldersAndHelpersAfterTheirApplicationsWent) {
    const std::string s = lib_ + "/Application Support/", p = lib_ + "/Preferences/",
                      d = "/Library/LaunchDaemons/", t = "/Library/PrivilegedHelperTools/";
    app("/Applications/Microsoft Excel.app", "com.microsoft.Excel", "", 10);
    app("/Applications/Backup Pro.app", "com.vendora.backup", "", 10);
    // Its Info.plist as the maker writes it, naming the helper it installs.
    platform::PlistDict info;
    info.set("CFBundleIdentifier", "com.vendora.backup");
    platform::PlistDict blessed;
    blessed.set("com.vendorb.agent", "identifier \"com.vendorb.agent\"");
    info.set("SMPrivilegedExecutables", platform::PlistValue(std::move(blessed)));
    ASSERT_TRUE(platform::writePlistFile("/Applications/Backup Pro.app/Contents/Info.plist",
                                         platform::PlistValue(std::move(info))));
    writeFile("/Applications/Adobe Photoshop 2024/Read Me.txt", "the maker's folder, app gone");
    writeFile("/Applications/Slack/meeting notes.txt", "the user's own");
    for (const std::string& item :
         {s + "Adobe Photoshop 2024/x", s + "Slack/x", t + "com.docker.vmnetd",
          p + "com.microsoft.office.plist", p + "com.microsoft.Word.plist",
          t + "com.microsoft.autoupdate.helper", t + "com.vendorb.agent",
          std::string("/Library/Application Support/Example VPN/vpnd")})
        writeFile(item, "x");
    job(d + "com.docker.vmnetd.plist", t + "com.docker.vmnetd");
    job(d + "com.microsoft.autoupdate.helper.plist", t + "com.microsoft.autoupdate.helper");
    job(d + "com.vendorb.agent.plist", t + "com.vendorb.agent");
    job(d + "org.example.vpnd.plist", "/Library/Application Support/Example VPN/vpnd");
    // What tells the plain names of removed applications: the install history and a receipt.
    testsupport::writeInstallHistory(root(), {{"Slack", "com.tinyspeck.slackmacgap"}});
    mkdir("/Library/Receipts/Adobe Photoshop 2024.pkg");
    scanned({"/Applications/Microsoft Excel.app", "/Applications/Backup Pro.app"});
    EXPECT_EQ(leftovers(),
              (std::map<std::string, Lines>{
                  {"Adobe Photoshop 2024", {s + "Adobe Photoshop 2024"}},
                  {"Slack", {s + "Slack"}},
                  {"com.docker.vmnetd", {d + "com.docker.vmnetd.plist", t + "com.docker.vmnetd"}},
              }));
    // Word's own settings stay too while Excel is there: nothing tells them from the maker's.
    for (const std::string& kept :
         {p + "com.microsoft.office.plist", p + "com.microsoft.Word.plist",
          d + "com.microsoft.autoupdate.helper.plist", d + "com.vendorb.agent.plist",
          d + "org.example.vpnd.plist"})
        EXPECT_TRUE(exists(kept)) << kept;
}

// A machine as its makers leave it: no item of an installed application, its helpers or the
// system is offered, whatever its folder is called ("BraveSoftware", "iTerm2", "Logic",
// "Wallpaper"). Once nine applications are removed, only what tells of them is offered: names
// that are their identifiers, and the names the install history records; a maker's item while
// another of its applications stays only with an application's trace, marked and never ticked
// by "select all".
TEST_F(UninstallLeftoverTest, ARealisticMachineOffersOnlyWhatTellsOfRemovedApplications) {
    const auto& apps = testsupport::realisticApplications();
    std::set<std::string> makers;
    std::vector<std::pair<std::string, std::string>> recorded;
    Lines bundles;
    for (const auto& a : apps) {
        testsupport::writeApplication(root(), a);
        if (auto key = tessaly::uninstall::makerKey(a.identifier); !key.empty()) makers.insert(key);
        if (!a.installedAs.empty()) recorded.emplace_back(a.installedAs, a.identifier);
        bundles.push_back(a.bundle);
    }
    ASSERT_GE(apps.size(), 30u);
    ASSERT_GE(makers.size(), 20u);
    ASSERT_GE(testsupport::appleSupportItems().size(), 30u);
    testsupport::writeAppleItems(root());
    testsupport::writeInstallHistory(root(), recorded);
    for (bool spotlight : {true, false}) {
        SCOPED_TRACE(spotlight ? "Spotlight" : "the walks");
        scanned(spotlight ? bundles : Lines{});
        EXPECT_EQ(leftovers(), (std::map<std::string, Lines>{}));
    }

    const std::set<std::string> removed = {
        "com.brave.Browser", "com.googlecode.iterm2", "org.torproject.torbrowser",
        "com.unity3d.unityhub", "com.tinyspeck.slackmacgap", "com.getdropbox.dropbox",
        "com.spotify.client", "com.microsoft.Word", "org.videolan.vlc"};
    Lines left;
    for (const auto& a : apps)
        if (removed.count(a.identifier))
            root().remove(a.bundle);
        else
            left.push_back(a.bundle);
    scanned(left);
    const std::string p = lib_ + "/Preferences/", s = lib_ + "/Saved Application State/",
                      c = lib_ + "/Containers/";
    auto list = UninstallScanService::getLeftoverAppPath(feature_);
    std::map<std::string, Lines> offered;
    std::set<std::string> shared;
    for (const auto& category : list) {
        offered[category->title] = entryPaths(*category);
        if (category->description == UninstallScanService::kMakerShared)
            shared.insert(category->title);
        else
            EXPECT_EQ(category->description, "");
    }
    EXPECT_EQ(offered,
              (std::map<std::string, Lines>{
                  {"com.brave.Browser", {p + "com.brave.Browser.plist"}},
                  {"com.brave.Browser.savedState", {s + "com.brave.Browser.savedState"}},
                  {"com.googlecode.iterm2", {p + "com.googlecode.iterm2.plist"}},
                  {"com.googlecode.iterm2.savedState", {s + "com.googlecode.iterm2.savedState"}},
                  {"org.torproject.torbrowser", {p + "org.torproject.torbrowser.plist"}},
                  {"org.torproject.torbrowser.savedState",
                   {s + "org.torproject.torbrowser.savedState"}},
                  {"com.unity3d.unityhub", {p + "com.unity3d.unityhub.plist"}},
                  {"Slack", {lib_ + "/Application Support/Slack"}},
                  {"com.tinyspeck.slackmacgap",
                   {c + "com.tinyspeck.slackmacgap", p + "com.tinyspeck.slackmacgap.plist"}},
                  {"com.tinyspeck.slackmacgap.savedState",
                   {s + "com.tinyspeck.slackmacgap.savedState"}},
                  {"com.getdropbox.dropbox", {p + "com.getdropbox.dropbox.plist"}},
                  {"com.getdropbox.dropbox.fileprovider",
                   {c + "com.getdropbox.dropbox.fileprovider"}},
                  {"com.dropbox.DropboxMacUpdate", {p + "com.dropbox.DropboxMacUpdate.plist"}},
                  {"com.dropbox.DropboxMacUpdate.agent",
                   {lib_ + "/LaunchAgents/com.dropbox.DropboxMacUpdate.agent.plist",
                    lib_ + "/DropboxMacUpdate.app"}},
                  {"com.spotify.client", {p + "com.spotify.client.plist"}},
                  {"com.spotify.client.savedState", {s + "com.spotify.client.savedState"}},
                  {"com.microsoft.Word", {c + "com.microsoft.Word"}},
                  {"org.videolan.vlc",
                   {lib_ + "/Application Support/org.videolan.vlc", p + "org.videolan.vlc.plist"}},
                  {"org.videolan.vlc.savedState", {s + "org.videolan.vlc.savedState"}},
              }));
    EXPECT_EQ(shared, std::set<std::string>{"com.microsoft.Word"});
}

// A maker's removed application beside its installed one: its container and preferences are
// offered unticked and marked; the maker's shared settings without an application's trace are
// not offered at all.
TEST_F(UninstallLeftoverTest, AMakersRemovedApplicationIsOfferedMarkedBesideItsOtherOne) {
    app("/Applications/Editor.app", "com.example.Editor", "Editor");
    const std::string p = lib_ + "/Preferences/", c = lib_ + "/Containers/";
    writeFile(c + "com.example.OldTool/Data/x", "x");
    writeFile(p + "com.example.OldTool.plist", "x");
    writeFile(p + "com.example.shared.plist", "x");
    scanned({"/Applications/Editor.app"});
    auto list = UninstallScanService::getLeftoverAppPath(feature_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->title, "com.example.OldTool");
    EXPECT_EQ(entryPaths(*list[0]), (Lines{c + "com.example.OldTool", p + "com.example.OldTool.plist"}));
    EXPECT_EQ(list[0]->description, "another application of this maker is installed");
    EXPECT_EQ(list[0]->state, 0);
}

// Without Spotlight's answer the walks must look everywhere: a folder they cannot list, or a
// volume that is a link elsewhere, leaves the list incomplete and nothing is offered.
TEST_F(UninstallLeftoverTest, AnIncompleteListOffersNothingAndSaysWhy) {
    app("/Applications/Editor.app", "com.example.Editor", "Editor");
    app("/Volumes/Ext/Applications/Bar Tool.app", "com.example.bartool");
    writeFile(lib_ + "/Preferences/com.example.bartool.plist", "x");
    writeFile(lib_ + "/Preferences/net.example.gone.plist", "x");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string why;  // "" when the list is complete
    };
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    const std::vector<Case> cases = {
        {"Spotlight fails, the walks finish", [&] { writeTool("/usr/bin/mdfind", "exit 3\n"); },
         ""},
        {"no Spotlight and a folder that cannot be listed",
         [&] {
             root().remove("/usr/bin/mdfind");
             fm->failEnumerator("/Volumes/Ext/Applications");
         },
         "/usr/bin/mdfind could not be started; /Volumes/Ext/Applications cannot be listed"},
        {"a failing Spotlight and a volume that is a link elsewhere",
         [&] {
             writeTool("/usr/bin/mdfind", "exit 3\n");
             root().symlink("/Volumes/Other", "/Users/Shared");
         },
         "/usr/bin/mdfind ended with status 3; /Volumes/Other is a link"},
        {"a volume that is a link to the start volume is the start volume",
         [&] {
             root().remove("/usr/bin/mdfind");
             root().remove("/Volumes/Other");
             root().symlink("/Volumes/Macintosh HD", "/");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fm->clear();
        c.arrange();
        tessaly::setFileManager(fm);
        scantest::ThreadedRecorder r(mainThread_);
        scanToEnd(r);
        tessaly::setFileManager(nullptr);
        EXPECT_EQ(UninstallScanService::incompleteApplicationList(feature_), c.why);
        const std::map<std::string, Lines> offered = {
            {"net.example.gone", {lib_ + "/Preferences/net.example.gone.plist"}}};
        EXPECT_EQ(leftovers(), (c.why.empty() ? offered : std::map<std::string, Lines>()));
    }
}

// Without a finished scan that listed applications, nothing is known to be installed, so
// nothing is offered: not before any scan, not after a stopped one, not for an empty list.
TEST_F(UninstallLeftoverTest, OtherUsersSharedItemsAndMissingListsGiveNothing) {
    TEMPROOT_REQUIRE_ROOT();
    writeFile("/Users/Shared/Theirs", "x");
    chown("/Users/Shared/Theirs", testsupport::kNobodyUID);
    writeFile("/Users/Shared/Mine", "x");
    writeFile(lib_ + "/Preferences/net.example.gone.plist", "x");
    EXPECT_TRUE(leftovers().empty());  // no scan ran
    scanned({});                       // nothing installed
    EXPECT_TRUE(leftovers().empty());
    app("/Applications/Foo.app", "com.example.foo");
    scanned({"/Applications/Foo.app"});
    EXPECT_EQ(leftovers(),
              (std::map<std::string, Lines>{
                  {"net.example.gone", {lib_ + "/Preferences/net.example.gone.plist"}}}));
    all()->childrenCateogry->clear();  // the list was emptied since
    EXPECT_TRUE(leftovers().empty());
    // A stopped scan leaves nothing to go by.
    mdfindPrintsForever();
    scantest::ThreadedRecorder r(mainThread_);
    scan(r);
    SuperScanService::setScanStatus(kFeatureID, State::suspend);
    ASSERT_TRUE(pumpUntil([&] { return r.doneCalls() > 0; }));
    drain();
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(UninstallScanService::getLeftoverAppPath(feature(12)).empty());
    EXPECT_TRUE(UninstallScanService::getLeftoverAppPath(nullptr).empty());

    const auto common = UninstallScanService::getAllCommonPath();
    EXPECT_EQ(std::set<std::string>(common.begin(), common.end()).size(), common.size());
}

// --- after a clean ---

std::shared_ptr<FileInformation> entry(const std::string& name, Int64 size, Int status,
                                       std::string text = "") {
    auto e = std::make_shared<FileInformation>(1, 7, 0, name, platform::Image(), size,
                                               platform::Date::now(),
                                               URL::fileURLWithPath("/x/" + name), "", true, false,
                                               std::any(), Entries{}, nullptr, 1, 0, nullptr);
    e->deleteStatus = status;
    e->deleteErrorDesc = std::move(text);
    return e;
}

class UninstallSortTest : public UninstallFilesFixture {
  protected:
    std::shared_ptr<CategoryInformation> appWith(const std::string& title, Entries entries,
                                                 Int finderID = 9) {
        auto c = std::make_shared<CategoryInformation>(
            1, finderID, title, platform::Image(), 0, "",
            rawValue(tessaly::CategoryInfomationKind::App), std::vector<URL>{}, std::move(entries),
            feature_, std::any(), 1, true);
        return c;
    }
    static Lines titlesOf(const Categories& list) {
        Lines out;
        for (const auto& c : list) out.push_back(c->title);
        return out;
    }
};

TEST_F(UninstallSortTest, DeletedEntriesAndApplicationsGoTheRestIsRenumbered) {
    constexpr Int N = 0, S = 2, E = 3, D = 1;
    auto whole = appWith("whole", {entry("w1", 10, S), entry("w2", 20, S)});
    auto middle =
        appWith("middle", {entry("m1", 1, N), entry("m2", 2, S), entry("m3", 4, E, "disk full")});
    auto unopened = appWith("unopened", {});
    auto untouched = appWith("untouched", {entry("u1", 5, N), entry("u2", 6, D, "busy")});
    auto all = this->all();
    *all->childrenCateogry = {whole, middle, unopened, untouched};
    // "Unused" holds one of the same objects, as the application places them.
    auto unused = feature_->categoryInfo[1];
    *unused->childrenCateogry = {whole, middle};
    auto leftovers = feature_->categoryInfo[2];
    auto kept = appWith("kept", {entry("k1", 3, S), entry("k2", 8, N)}, 42);
    *leftovers->childrenCateogry = {appWith("gone", {entry("g", 100, S)}), kept};
    leftovers->attachInfomation = std::string("fixed numbers");
    auto bare = feature(12);
    bare->categoryInfo.push_back(appWith("no list", {}));
    bare->categoryInfo.back()->childrenCateogry.reset();

    auto [bytes, failed, text, categorys] = UninstallScanService::sortCategory(feature_);
    EXPECT_EQ(bytes, 10 + 20 + 2 + 3 + 100);  // each entry once
    Lines failedTitles;
    for (const auto& f : failed) failedTitles.push_back(f->title);
    std::sort(failedTitles.begin(), failedTitles.end());
    EXPECT_EQ(failedTitles, (Lines{"m3", "u2"}));
    EXPECT_EQ(text, "disk full,busy,");
    EXPECT_TRUE(categorys.empty());

    EXPECT_EQ(titlesOf(*all->childrenCateogry), (Lines{"middle", "unopened", "untouched"}));
    EXPECT_EQ(titlesOf(*unused->childrenCateogry), Lines{"middle"});
    EXPECT_EQ(titlesOf(*leftovers->childrenCateogry), Lines{"kept"});
    for (size_t i = 0; i < all->childrenCateogry->size(); ++i) {
        const auto& c = (*all->childrenCateogry)[i];
        EXPECT_EQ(c->finderID(), static_cast<Int>(i));
        EXPECT_EQ(c->state, 0);
        for (size_t j = 0; j < c->childrens.size(); ++j) {
            EXPECT_EQ(c->childrens[j]->finderID(), static_cast<Int>(j));
            EXPECT_EQ(c->childrens[j]->state, 0);
        }
    }
    EXPECT_EQ(middle->childrens.size(), 2u);
    EXPECT_EQ(middle->size, 1 + 4);
    EXPECT_EQ(untouched->size, 11);
    EXPECT_EQ(all->size, 5 + 0 + 11);
    EXPECT_EQ(kept->finderID(), 42);
    EXPECT_EQ(kept->size, 8);

    EXPECT_EQ(std::get<2>(UninstallScanService::sortCategory(bare)), "");
    auto lone = feature(13);
    auto one = appWith("one", {entry("e", 1, E)});
    lone->categoryInfo.push_back(appWith("top", {}));
    lone->categoryInfo.back()->childrenCateogry.emplace(Categories{one});
    EXPECT_EQ(std::get<2>(UninstallScanService::sortCategory(lone)), ",");
}

// A real run: the application's listed files go, the look-alike's, the vendor folder, another
// user's item and a link's target stay; the finish carries the bytes, failures and texts.
class UninstallCleanTest : public UninstallFilesFixture {
  protected:
    // Every logical path in the root (links not entered).
    std::set<std::string> tree() {
        std::set<std::string> out;
        const std::string& top = root().hostRoot();
        for (const auto& item : std::filesystem::recursive_directory_iterator(top))
            out.insert(item.path().string().substr(top.size()));
        return out;
    }
};

TEST_F(UninstallCleanTest, CleaningOneApplicationRemovesExactlyItsListedFiles) {
    TEMPROOT_REQUIRE_ROOT();
    testsupport::OutsideFolder outside;
    {
        FILE* out = std::fopen((outside.path() + "/keep").c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fclose(out);
    }
    app("/Applications/Foo.app", "com.example.foo", "", 100);
    app("/Applications/Foobar.app", "com.example.foobar", "", 100);
    const std::string p = lib_ + "/Preferences/", s = lib_ + "/Application Support/";
    writeFile(p + "com.example.foo.plist", "foo");
    writeFile(p + "com.example.foobar.plist", "bar");
    writeFile(s + "Foobar/data", "bar");
    writeFile(s + "Example/shared", "vendor");
    writeFile(s + "Foo/data", "foo");
    writeFile("/Users/Shared/Foo Theirs", "x");
    chown("/Users/Shared/Foo Theirs", testsupport::kNobodyUID);
    root().rawSymlink(lib_ + "/Logs/Foo", outside.path());
    mdlsAnswers({});
    auto foo = record("/Applications/Foo.app", "Foo");
    record("/Applications/Foobar.app", "Foobar");
    fill(foo);
    const Lines listed = entryPaths(*foo);
    EXPECT_EQ(listed, (Lines{"/Applications/Foo.app", s + "Foo", lib_ + "/Logs/Foo",
                             p + "com.example.foo.plist"}));
    Int64 listedBytes = 0;
    for (const auto& e : foo->childrens) {
        e->state = 1;
        listedBytes += e->size;
    }
    foo->state = 1;

    // One removal fails and stays listed, with its text (no helper takes it over).
    cleantest::FakeHelper helper;
    helper.installUnreachable("no helper here");
    auto fm = std::make_shared<testsupport::FaultFileManager>();
    fm->failRemove(p + "com.example.foo.plist");
    tessaly::setFileManager(fm);
    auto receiver = std::make_shared<cleantest::Receiver>();
    const std::set<std::string> before = tree();
    CleanService::cleanCategorys({foo}, tessaly::CleanServiceType::Uninstall, receiver, feature_);
    ASSERT_TRUE(receiver->waitFinish());
    tessaly::setFileManager(nullptr);
    auto fin = receiver->finish();
    // Nothing but the removed items and what lay inside them is gone from the tree.
    const Lines gone = {"/Applications/Foo.app", s + "Foo", lib_ + "/Logs/Foo"};
    std::set<std::string> missing, expected;
    const std::set<std::string> after = tree();
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(missing, missing.end()));
    for (const auto& path : before)
        for (const auto& g : gone)
            if (path == g || path.starts_with(g + "/")) expected.insert(path);
    EXPECT_EQ(missing, expected);

    EXPECT_EQ(fin.size, listedBytes - 3);
    ASSERT_EQ(fin.errorFiles.size(), 1u);
    EXPECT_EQ(fin.errorFiles[0]->url.path(), p + "com.example.foo.plist");
    EXPECT_EQ(fin.status, cleantest::kError);
    // No helper could be had: its reason, once.
    EXPECT_EQ(fin.desc, fin.errorFiles[0]->deleteErrorDesc);
    EXPECT_FALSE(fin.errorFiles[0]->deleteErrorDesc.empty());
    EXPECT_TRUE(fin.categorys.empty());
    ASSERT_EQ(foo->childrens.size(), 1u);
    EXPECT_EQ(foo->childrens[0]->finderID(), 0);
    EXPECT_EQ(foo->size, 3);

    for (const auto& gone : {std::string("/Applications/Foo.app"), s + "Foo", lib_ + "/Logs/Foo"})
        EXPECT_FALSE(exists(gone)) << gone;
    for (const auto& kept : {p + "com.example.foo.plist", std::string("/Applications/Foobar.app"),
                             p + "com.example.foobar.plist", s + "Foobar/data",
                             s + "Example/shared", std::string("/Users/Shared/Foo Theirs")})
        EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_EQ(::access((outside.path() + "/keep").c_str(), F_OK), 0);
}

// Another user who can write a shared folder swaps it for a link to the victim's folder between
// scan and clean: nothing is removed through the link, and the entry fails.
TEST_F(UninstallCleanTest, AParentSwappedForALinkAfterTheScanRemovesNothingThroughIt) {
    TEMPROOT_REQUIRE_ROOT();
    const std::string shared = "/Users/Shared/Apps", victim = home() + "/Applications";
    app(shared + "/Tool.app", "com.example.tool", "", 100);
    app(victim + "/Tool.app", "com.example.othertool", "", 100);
    mdfindPrints({shared + "/Tool.app"});
    mdlsAnswers({});
    scantest::ThreadedRecorder r(mainThread_);
    scanToEnd(r);
    auto tool = leaderAt(shared + "/Tool.app");
    ASSERT_TRUE(tool);
    fill(tool);
    ASSERT_EQ(entryPaths(*tool), Lines{shared + "/Tool.app"});
    for (const auto& e : tool->childrens) {
        EXPECT_TRUE(e->scanRecord.recorded);
        e->state = 1;
    }
    tool->state = 1;

    ASSERT_EQ(::rename(root().host(shared).c_str(), root().host(shared + ".old").c_str()), 0);
    root().symlink(shared, victim);
    cleantest::FakeHelper helper;
    helper.installUnreachable("no helper here");
    auto receiver = std::make_shared<cleantest::Receiver>();
    CleanService::cleanCategorys({tool}, tessaly::CleanServiceType::Uninstall, receiver, feature_);
    ASSERT_TRUE(receiver->waitFinish());
    EXPECT_TRUE(exists(victim + "/Tool.app/Contents/Info.plist"));
    EXPECT_TRUE(exists(shared + ".old/Tool.app/Contents/Info.plist"));
    auto fin = receiver->finish();
    EXPECT_EQ(fin.status, cleantest::kError);
    ASSERT_EQ(fin.errorFiles.size(), 1u);
    EXPECT_EQ(fin.errorFiles[0]->url.path(), shared + "/Tool.app");
}

}  // namespace
}  // namespace uninstalltest
