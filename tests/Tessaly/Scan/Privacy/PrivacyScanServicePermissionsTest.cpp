/*
 * Runs the application permission scan over two permission databases, one under the home folder
 * and one for the system, and checks the tree it builds: an item per application, with a row per
 * service it holds. The fixture writes the databases and application bundles into a temporary
 * root, starts the scan and blocks until the finish callback has counted itself. One test uses the
 * default application lookup, another swaps in a fake workspace and icon provider, and the last
 * calls the scan directly with nothing to list. Both replacements are shared state, so the fixture
 * clears them after each test.
 */
#include <gtest/gtest.h>

#include <set>

#include "Platform/AppKit/Workspace.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/PermissionStores.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"

namespace {

using tessaly::CategoryInformation;
using tessaly::FileInformation;
using tessaly::Int;
using FilePtr = std::shared_ptr<FileInformation>;
using Name = tessaly::PrivacyScanService::AppPermissionsName;
using Services = std::set<std::string>;

// Answers for the identifiers it was given, and records what it was asked.
class FakeWorkspace : public platform::NSWorkspace {
  public:
    std::map<std::string, platform::URL> apps;
    std::optional<platform::URL> URLForApplicationWithBundleIdentifier(
        const std::string& id) override {
        // The lock covers both the record and the lookup, so the scan may call from another
        // thread. The identifier is recorded before the lookup, so a miss shows in the set too.
        // Map keys match exactly, case included.
        std::lock_guard<std::mutex> lock(m);
        asked.insert(id);
        auto it = apps.find(id);
        if (it == apps.end()) return std::nullopt;
        return it->second;
    }
    std::mutex m;
    std::set<std::string> asked;
};

class PermissionsScanTest : public testsupport::TempRootTest {
  protected:
    // Replacements left in place would reach the next test, so both are cleared here, whether or
    // not the test set them, before the base class tears down.
    void TearDown() override {
        platform::NSWorkspace::setSharedWorkspace(nullptr);
        platform::setIconProvider(nullptr);
        TempRootTest::TearDown();
    }

    std::shared_ptr<CategoryInformation> category() {
        return std::make_shared<CategoryInformation>(
            0, 4, "Application Permissions", platform::Image(), 0, "",
            tessaly::rawValue(tessaly::CategoryInfomationKind::Privacy),
            std::vector<tessaly::URL>{}, std::vector<FilePtr>{}, nullptr, std::any(), 0, false);
    }

    // Runs the scan and waits for its one finish.
    std::shared_ptr<CategoryInformation> scan(std::shared_ptr<CategoryInformation> c = nullptr) {
        if (!c) c = category();
        // The callback holds the signal and the counter by shared pointer, so a finish that comes
        // after the wait has given up still writes to live objects.
        auto signal = std::make_shared<testsupport::Signal>();
        auto calls = std::make_shared<int>(0);
        tessaly::PrivacyScanService::scanApplicationPermission(
            c, [signal, calls] { signal->update([&] { ++*calls; }); });
        EXPECT_TRUE(signal->waitFor([&] { return *calls > 0; })) << "no finish";
        std::lock_guard<std::mutex> lock(signal->mutex());
        EXPECT_EQ(*calls, 1);
        return c;
    }

    void sampleDatabases() {
        // Notes appears under two spellings here and a third in the system database, and all must
        // fall into one item. Of its services, Location and Bogus are not offered and must drop
        // out. The client that is a path has no application to show.
        testsupport::makePermissionDatabase(root(), testsupport::userPermissionDatabase(home()),
                                            {{"kTCCServiceCamera", "com.example.Notes"},
                                             {"kTCCServiceLocation", "com.example.Notes"},
                                             {"kTCCServiceMicrophone", "COM.EXAMPLE.NOTES"},
                                             {"kTCCServiceCamera", "/usr/local/bin/tool"},
                                             {"kTCCServiceBogus", "com.example.Notes"},
                                             {"kTCCServicePhotosAdd", "com.example.viewer"}});
        // Viewer holds PhotosAdd above and All here, neither of them offered, so it gets no item
        // although its application exists. The client "com.example.gone" has an offered service
        // but no application.
        testsupport::makePermissionDatabase(
            root(), testsupport::systemPermissionDatabase(),
            {{"kTCCServiceSystemPolicyAllFiles", "com.example.notes"},
             {"kTCCServiceCamera", "com.example.gone"},
             {"kTCCServiceAll", "com.example.viewer"},
             {"kTCCServiceScreenCapture", "com.example.Tool"}});
        testsupport::makeApp(root(), "/Applications/Notes.app", "com.example.Notes", "", 1);
        testsupport::makeApp(root(), "/Applications/Viewer.app", "com.example.viewer", "", 1);
        // The doubled extension shows that the title loses each ".app", not just the last:
        // "Tool.app.app" becomes "Tool".
        testsupport::makeApp(root(), "/Applications/Tool.app.app", "com.example.tool", "", 1);
    }
};

TEST_F(PermissionsScanTest, ApplicationsGroupTheirOfferedServicesFromBothDatabases) {
    sampleDatabases();
    auto c = scan();
    ASSERT_EQ(c->childrens.size(), 2u);
    // Items are found by title, so the test does not depend on the order in which the scan lists
    // applications; only the ids must follow that order.
    std::map<std::string, FilePtr> byTitle;
    for (size_t i = 0; i < c->childrens.size(); ++i) {
        const FilePtr& item = c->childrens[i];
        EXPECT_EQ(item->finderID(), static_cast<Int>(i));
        EXPECT_EQ(item->parentFinderID, 0);
        EXPECT_EQ(item->levelInt, 1);
        EXPECT_TRUE(item->removeCategory);
        byTitle[item->title] = item;
    }
    // Checked before indexing, since operator[] on a missing title would insert a null pointer
    // that the lines below dereference.
    ASSERT_TRUE(byTitle.count("Notes") && byTitle.count("Tool")) << "every \".app\" goes";
    const FilePtr& notes = byTitle["Notes"];
    EXPECT_EQ(notes->url.path(), "/Applications/Notes.app");
    EXPECT_FALSE(notes->icon.isEmpty());
    const Services expected = {"kTCCServiceCamera", "kTCCServiceMicrophone",
                               "kTCCServiceSystemPolicyAllFiles"};
    // The pointer form of any_cast gives null on a type mismatch, so a wrong payload stops the
    // test here instead of throwing on the next line.
    ASSERT_TRUE(std::any_cast<Services>(&notes->attachInformation));
    EXPECT_EQ(std::any_cast<Services>(notes->attachInformation), expected);
    Services titles;
    for (size_t j = 0; j < notes->childrens.size(); ++j) {
        const FilePtr& row = notes->childrens[j];
        EXPECT_EQ(row->finderID(), static_cast<Int>(j));
        EXPECT_EQ(row->parentFinderID, notes->finderID());
        EXPECT_EQ(row->parentFileInfo(), notes);
        EXPECT_EQ(row->url.path(), "");
        const Name* name = std::any_cast<Name>(&row->attachInformation);
        ASSERT_TRUE(name);
        EXPECT_EQ(tessaly::PrivacyScanService::rawValue(*name), row->title);
        titles.insert(row->title);
    }
    // Camera and Microphone come from the user database and SystemPolicyAllFiles from the system
    // one, so the set matches only if both were merged.
    EXPECT_EQ(titles, expected);
    EXPECT_EQ(byTitle["Tool"]->childrens.size(), 1u);
}

TEST_F(PermissionsScanTest, ClientsAreLookedUpInLowerCaseAndSkippedWhenTheyCannotBeShown) {
    sampleDatabases();
    auto workspace = std::make_shared<FakeWorkspace>();
    // An application whose resource values cannot be read is not listed.
    workspace->apps.emplace("com.example.notes",
                            platform::URL::fileURLWithPath("/Applications/Gone.app", true));
    workspace->apps.emplace("com.example.tool",
                            platform::URL::fileURLWithPath("/Applications/Tool.app.app", true));
    platform::NSWorkspace::setSharedWorkspace(workspace);
    platform::setIconProvider([](const platform::URL&, bool, bool) { return std::nullopt; });
    auto c = scan();
    // Viewer is missing from the set because a client with no offered service is never looked up.
    // The three spellings of Notes leave a single lower-case entry.
    EXPECT_EQ(workspace->asked, (std::set<std::string>{"com.example.notes", "/usr/local/bin/tool",
                                                       "com.example.gone", "com.example.tool"}));
    ASSERT_EQ(c->childrens.size(), 1u);
    EXPECT_EQ(c->childrens[0]->title, "Tool");
    // Notes was found but dropped, and Tool still gets id 0: ids count the items listed, not the
    // clients examined. A missing icon does not drop an item, it only leaves the icon empty.
    EXPECT_EQ(c->childrens[0]->finderID(), 0);
    EXPECT_TRUE(c->childrens[0]->icon.isEmpty());
}

TEST_F(PermissionsScanTest, NothingOfferedFinishesAtOnceLeavingTheCategory) {
    auto c = category();
    c->childrens.push_back(nullptr);  // what the caller put there stays
    int finishes = 0;
    // The counter is a local captured by reference and is checked right after the call with no
    // wait, so the finish has to run before the scan returns.
    tessaly::PrivacyScanService::scanApplicationPermission(c, [&] { ++finishes; });
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(c->childrens.size(), 1u);

    // The first call had no database to read. Now one exists, but its only row is for a service
    // that is not offered, and the outcome must be the same.
    testsupport::makePermissionDatabase(root(), testsupport::systemPermissionDatabase(),
                                        {{"kTCCServiceLocation", "com.example.notes"}});
    finishes = 0;
    tessaly::PrivacyScanService::scanApplicationPermission(c, [&] { ++finishes; });
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(c->childrens.size(), 1u);
}

}  // namespace
