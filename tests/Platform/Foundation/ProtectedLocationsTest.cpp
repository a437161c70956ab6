#include "Platform/Foundation/ProtectedLocations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/SecureOverwrite.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Text/Text.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/ProtectedItems.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::kBelongsToTheSystemError;

class ProtectedLocationsTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        testsupport::makeProtectedItems(root());
    }

    static std::string leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    // Removal, move and overwrite of one item, each refused with the text. An item asked for by
    // another spelling of its own name is not there for a removal (it takes the name exactly),
    // but a move finds it.
    void expectRefused(const std::string& asked, const std::string& kept, bool file,
                       const std::string& contents = "protected bytes") {
        SCOPED_TRACE(asked);
        const std::string text = "“" + leaf(asked) + "” belongs to the system";
        const bool leafTwin = leaf(asked) != leaf(kept);
        auto removed = platform::safeRemoveItem(asked);
        EXPECT_FALSE(removed.ok());
        if (leafTwin) {
            EXPECT_EQ(removed.error().text, asked + " is gone");
        } else {
            EXPECT_TRUE(platform::isBelongsToTheSystem(removed.error()));
            EXPECT_EQ(removed.errorNumber(), kBelongsToTheSystemError);
            EXPECT_EQ(removed.error().text, text);
        }
        platform::Error error;
        EXPECT_FALSE(platform::FileManager::defaultManager()->moveItem(asked, home() + "/moved",
                                                                       &error));
        EXPECT_EQ(error.localizedDescription, text);
        EXPECT_FALSE(exists(home() + "/moved"));
        if (file) {
            auto opened = platform::OverwriteFile::openWithoutFollowing(
                asked, platform::OverwriteFile::Access::write);
            EXPECT_FALSE(opened);
            EXPECT_EQ(opened.errorNumber(), leafTwin ? ENOENT : kBelongsToTheSystemError);
            EXPECT_EQ(read(kept), contents);
        }
        EXPECT_TRUE(exists(kept));
    }
};

TEST_F(ProtectedLocationsTest, NoItemOfAProtectedLocationIsRemovedMovedOrOverwritten) {
    for (const auto& item : testsupport::protectedItems(home())) {
        SCOPED_TRACE(item.what);
        expectRefused(item.path, item.path, item.file);
    }
}

TEST_F(ProtectedLocationsTest, WhatLiesBesideThemGoes) {
    for (const auto& item : testsupport::removableNeighbours(home())) {
        SCOPED_TRACE(item.what);
        auto removed = platform::safeRemoveItem(item.path);
        EXPECT_TRUE(removed.ok()) << removed.error().text;
        EXPECT_FALSE(exists(item.path));
    }
}

// Another spelling of a protected folder, or a way to it the list does not name, is the same
// folder: matched by device and inode.
TEST_F(ProtectedLocationsTest, AnotherSpellingOrWayIsTheSameLocation) {
    const std::string nfc = "/Applications/Kl\u00e9revo.app";
    const std::string nfd = platform::text::normalizeNFD(nfc);
    writeFile(nfd + "/Contents/MacOS/main", "#!/bin/sh\n");
    platform::ProductIdentity product = platform::productIdentity();
    product.bundlePath = nfc;
    platform::setProductIdentity(product);
    symlink(home() + "/etc-link", "/etc");
    struct Row {
        const char* what;
        std::string asked;
        std::string kept;
        bool file;
    };
    const std::vector<Row> rows = {
        {"another case", "/ETC/passwd", "/etc/passwd", true},
        {"another case of the folders", "/library/preferences/com.apple.loginwindow.plist",
         "/Library/Preferences/com.apple.loginwindow.plist", true},
        {"another case of the name", "/Library/Preferences/COM.APPLE.loginwindow.plist",
         "/Library/Preferences/com.apple.loginwindow.plist", true},
        {"NFC name of an NFD folder", nfc, nfd, false},
        {"below the NFD folder", nfc + "/Contents/MacOS/main", nfd + "/Contents/MacOS/main", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        expectRefused(r.asked, r.kept, r.file,
                      r.kept.find("MacOS") != std::string::npos ? "#!/bin/sh\n" : "protected bytes");
    }
    // Through a link nothing is reached; the link itself is the user's.
    EXPECT_FALSE(platform::safeRemoveItem(home() + "/etc-link/passwd").ok());
    EXPECT_TRUE(exists("/etc/passwd"));
    EXPECT_TRUE(platform::safeRemoveItem(home() + "/etc-link").ok());
    EXPECT_TRUE(exists("/etc/passwd"));
}

TEST_F(ProtectedLocationsTest, ABindMountOfAProtectedFolderIsThatFolder) {
    WITH_PRIVATE_MOUNTS({
        mkdir(home() + "/mnt");
        mkdir(home() + "/prefs");
        ASSERT_TRUE(testsupport::bindMount(root(), "/etc", home() + "/mnt"));
        ASSERT_TRUE(testsupport::bindMount(root(), "/Library/Preferences", home() + "/prefs"));
        expectRefused(home() + "/mnt/passwd", "/etc/passwd", true);
        expectRefused(home() + "/prefs/com.apple.loginwindow.plist",
                      "/Library/Preferences/com.apple.loginwindow.plist", true);
        EXPECT_TRUE(platform::safeRemoveItem(home() + "/prefs/com.vendor.app.plist").ok());
    });
}

// A folder holding protected items loses the rest; they and the folders above them stay. The
// system's own folders outside the places the cleans reach stay whole.
TEST_F(ProtectedLocationsTest, AFolderAboveProtectedItemsKeepsThem) {
    struct Row {
        std::string folder;
        std::vector<std::string> kept, gone;
        std::string refusal;
    };
    const std::string prefs = home() + "/Library/Preferences";
    const std::vector<Row> rows = {
        {"/private",
         {"/private/etc/hosts", "/private/var/db/dslocal/nodes.plist", "/private/var/log"},
         {},
         "“private” belongs to the system or another user"},
        {"/Library/Preferences",
         {"/Library/Preferences/com.apple.loginwindow.plist",
          "/Library/Preferences/SystemConfiguration/preferences.plist",
          "/Library/Preferences/com.velmora.KlarevoHelper.plist",
          "/Library/Preferences/com.vendor.app.plist"},
         {},
         "“Preferences” belongs to the system or another user"},
        {"/usr", {"/usr/bin/tool", "/usr/local/bin/tool"}, {}, "“usr” belongs to the system"},
        {prefs,
         {prefs + "/com.velmora.Klarevo.plist"},
         {prefs + "/com.vendor.app.plist"},
         "“com.velmora.Klarevo.plist” belongs to the system"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.folder);
        auto removed = platform::safeRemoveItem(r.folder);
        EXPECT_FALSE(removed.ok());
        EXPECT_TRUE(platform::isBelongsToTheSystem(removed.error())) << removed.error().text;
        EXPECT_EQ(removed.error().text, r.refusal);
        for (const auto& k : r.kept) EXPECT_TRUE(exists(k)) << k;
        for (const auto& g : r.gone) EXPECT_FALSE(exists(g)) << g;
    }
}

// A folder a scan listed as one item goes entry by entry: the protected ones among them are
// refused as in a walk of the whole folder, with the refusal's own words.
TEST_F(ProtectedLocationsTest, AListedFolderKeepsItsProtectedItemsWithTheRefusal) {
    const std::string folder = "/Library/Preferences";
    auto scanned = platform::scanRecordAt(folder);
    auto listing = platform::listFolderTree(folder);
    ASSERT_TRUE(scanned.ok() && listing.ok());
    platform::Error error;
    EXPECT_FALSE(platform::FileManager::defaultManager()->removeListedFolder(
        platform::URL::fileURLWithPath(folder), *scanned, *listing, &error));
    EXPECT_EQ(error.code, kBelongsToTheSystemError);
    EXPECT_TRUE(platform::text::hasSuffix(error.localizedDescription, "” belongs to the system"))
        << error.localizedDescription;
    EXPECT_TRUE(exists("/Library/Preferences/com.apple.loginwindow.plist"));
    EXPECT_TRUE(exists("/Library/Preferences/SystemConfiguration/preferences.plist"));
    EXPECT_FALSE(exists("/Library/Preferences/com.vendor.app.plist"));
}

// The product tidies its own work files; the system's stay the system's.
TEST_F(ProtectedLocationsTest, TheProductRemovesItsOwnItems) {
    const std::string own =
        home() + "/Library/Application Support/com.velmora.Klarevo/largefile";
    writeFile(own, "x");
    EXPECT_FALSE(platform::safeRemoveItem(own).ok());
    auto fm = platform::FileManager::defaultManager();
    platform::Error error;
    EXPECT_TRUE(fm->removeOwnItem(own, &error)) << error.localizedDescription;
    EXPECT_FALSE(exists(own));
    EXPECT_FALSE(fm->removeOwnItem("/etc/passwd", &error));
    EXPECT_EQ(error.localizedDescription, "“passwd” belongs to the system");
}

TEST(SystemOwnedNameTest, NamesAndIdentifiersOfTheSystem) {
    struct Row {
        const char* name;
        bool system;
    };
    const Row rows[] = {
        {"com.apple.dock.plist", true},      {"COM.Apple.Safari", true},
        {"group.com.apple.notes", true},     {"SystemConfiguration", true},
        {"Mobile Sync", true},               {"AddressBook.bak", true},
        {"com.applesauce.app.plist", false}, {"com.vendor.app.plist", false},
        {"Vendor", false},
    };
    for (const auto& r : rows) EXPECT_EQ(platform::isSystemOwnedName(r.name), r.system) << r.name;
}

}  // namespace
