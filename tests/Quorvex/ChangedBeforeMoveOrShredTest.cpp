// Items changed between the scan and a move, or between a shredded folder's listing and the
// overwrite of a file in it: in process, through Quorvex and through PrivilegedEventHelper. The
// item replaced, a case twin in its place, a link laid over its folder, a folder mounted over
// its folder. Whatever stands at the path then is kept as it is: nothing is moved, nothing
// else is written.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "Host/PrivilegedEventHelper/FileOperations.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/Foundation/SecureOverwrite.h"
#include "tests/Quorvex/QuorvexTestSupport.h"
#include "tests/support/MacLayout.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/ProtectedItems.h"
#include "tests/support/ReusedInode.h"

namespace quorvextest {
namespace {

constexpr Int kDeleteOperation = 1, kShredOperation = 2, kMoveOperation = 4;

enum class Change { none, replaced, caseTwin, linkOverFolder, mountOverFolder, remadeOnItsInode };
enum class Mover { inProcess, quorvex, eventHelper };

const char* nameOf(Change c) {
    switch (c) {
        case Change::none: return "nothing changed";
        case Change::replaced: return "the item replaced";
        case Change::caseTwin: return "a case twin in its place";
        case Change::linkOverFolder: return "a link laid over its folder";
        case Change::mountOverFolder: return "a folder mounted over its folder";
        case Change::remadeOnItsInode:
            return "the folder made again on its inode";
    }
    return "";
}

const char* nameOf(Mover m) {
    switch (m) {
        case Mover::inProcess: return "in process";
        case Mover::quorvex: return "Quorvex";
        case Mover::eventHelper: return "PrivilegedEventHelper";
    }
    return "";
}

class ChangedBeforeMoveOrShredTest : public HelperTest {
  protected:
    void TearDown() override {
        platform::setOverwriteStepHook({});
        HelperTest::TearDown();
    }

    // Lays the change over the item `name` in `folder`; `elsewhere` is another folder holding
    // an item of that name, which a link or a mount puts in the item's place.
    void change(Change c, const std::string& folder, const std::string& name,
                const std::string& elsewhere) {
        switch (c) {
            case Change::none:
                break;
            case Change::replaced:
                root().remove(folder + "/" + name);
                writeFile(folder + "/" + name, "the user's new file");
                break;
            case Change::caseTwin:
                root().remove(folder + "/" + name);
                writeFile(folder + "/" + twinOf(name), "the twin");
                break;
            case Change::linkOverFolder:
                ASSERT_EQ(::rename(host(folder).c_str(), host(folder + ".was").c_str()), 0);
                symlink(folder, elsewhere);
                break;
            case Change::mountOverFolder:
                ASSERT_TRUE(testsupport::bindMount(root(), elsewhere, folder));
                break;
            case Change::remadeOnItsInode:
                testsupport::remakeOnItsInode(root(), folder + "/" + name);
                writeFile(folder + "/" + name + "/mine", "the user's new file");
                break;
        }
    }

    static std::string twinOf(std::string name) {
        name[0] = static_cast<char>(name[0] ^ 0x20);
        return name;
    }

    // The scanned item moved by `mover` to its folder's " Display" twin, with its record.
    bool move(Mover mover, const std::string& folder, const std::string& name,
              const platform::ScanRecord& record) {
        const std::string source = folder + "/" + name, target = folder + " Display/" + name;
        switch (mover) {
            case Mover::inProcess:
                return platform::FileManager::defaultManager()->moveItem(source, target, record);
            case Mover::quorvex: {
                std::vector<Int> numbers = {1, 2};
                for (Int n : platform::scanRecordToIntegers(record)) numbers.push_back(n);
                Reply r = run(kMoveOperation, {{source, numbers}});
                EXPECT_EQ(r.entry(r.ok ? target : source), (std::vector<Int>{1, 2, r.ok ? 1 : 6}));
                return r.ok;
            }
            case Mover::eventHelper: {
                std::string movedTo;
                return eventhelper::movePlugin(source, target, &movedTo, &record).ok();
            }
        }
        return false;
    }

    void moveRows(const std::vector<Change>& changes) {
        int n = 0;
        for (Mover mover : {Mover::inProcess, Mover::quorvex, Mover::eventHelper})
            for (Change c : changes) {
                SCOPED_TRACE(std::string(nameOf(c)) + ", " + nameOf(mover));
                const std::string base = home() + "/Moves/" + std::to_string(n++);
                const std::string folder = base + "/Plugins", elsewhere = base + "/Elsewhere";
                const std::string name = "Item.bin", display = folder + " Display";
                // The item is a folder where the change makes it again.
                const bool isFolder = c == Change::remadeOnItsInode;
                writeFile(folder + "/" + name + (isFolder ? "/x" : ""), "scanned");
                writeFile(elsewhere + "/" + name, "precious");
                mkdir(display);
                auto record = platform::scanRecordAt(folder + "/" + name);
                ASSERT_TRUE(record);
                change(c, folder, name, elsewhere);

                const bool moved = move(mover, folder, name, *record);
                EXPECT_EQ(moved, c == Change::none);
                if (isFolder) {
                    EXPECT_EQ(read(folder + "/" + name + "/mine"), "the user's new file");
                }
                if (c == Change::none) {
                    EXPECT_EQ(read(display + "/" + name), "scanned");
                } else {
                    EXPECT_FALSE(exists(display + "/" + name));
                    EXPECT_FALSE(exists(display + "/" + twinOf(name)));
                }
                EXPECT_EQ(read(elsewhere + "/" + name), "precious");
                if (c == Change::replaced) {
                    EXPECT_EQ(read(folder + "/" + name), "the user's new file");
                }
                if (c == Change::caseTwin) {
                    EXPECT_EQ(read(folder + "/" + twinOf(name)), "the twin");
                }
            }
    }
};

TEST_F(ChangedBeforeMoveOrShredTest, AMovedItemMovesOnlyWhileItIsTheOneScanned) {
    TEMPROOT_REQUIRE_ROOT();
    moveRows({Change::none, Change::replaced, Change::caseTwin, Change::linkOverFolder});
}

// Removed and made again on its inode, with a file saved into it: the birth time tells the new
// folder from the scanned one (a volume without birth times has nothing else to tell by).
TEST_F(ChangedBeforeMoveOrShredTest, AFolderMadeAgainOnItsInodeMovesNothing) {
    TEMPROOT_REQUIRE_ROOT();
    if (!testsupport::keepsBirthTimes(root())) GTEST_SKIP() << "the volume keeps no birth times";
    moveRows({Change::remadeOnItsInode});
}

// Quorvex's Move entry is the path form (its two integers) or the record form (the record after
// them); any other length is malformed and moves nothing, the record with one more integer
// included: it is not the path as it is.
TEST_F(ChangedBeforeMoveOrShredTest, AQuorvexMoveEntryOfAnyOtherLengthMovesNothing) {
    const std::string folder = home() + "/Lengths/Plugins", item = folder + "/Item.bin";
    writeFile(item, "scanned");
    auto record = platform::scanRecordAt(item);
    ASSERT_TRUE(record);
    const std::vector<Int> numbers = platform::scanRecordToIntegers(*record);
    std::vector<Int> longer = {1, 2};
    longer.insert(longer.end(), numbers.begin(), numbers.end());
    longer.push_back(0);
    std::vector<Int> shorter = {1, 2};
    shorter.insert(shorter.end(), numbers.begin(), numbers.end() - 1);
    for (const auto& entry : {std::vector<Int>{1, 2, 3}, shorter, longer}) {
        SCOPED_TRACE(entry.size());
        Reply r = run(kMoveOperation, {{item, entry}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.entry(item), (std::vector<Int>{1, 2, 6}));
        EXPECT_EQ(read(item), "scanned");
        EXPECT_FALSE(exists(folder + " Display"));
    }
}

TEST_F(ChangedBeforeMoveOrShredTest, AFolderMountedOverTheScannedItemsFolderMovesNothing) {
    WITH_PRIVATE_MOUNTS({ moveRows({Change::mountOverFolder}); });
}

// A folder above a protected location carries it when it moves (one rename) or is shredded: it
// is refused whole, by each mover with the scan's record and without, nothing made beside it
// and nothing below it touched.
TEST_F(ChangedBeforeMoveOrShredTest, AFolderAboveAProtectedLocationNeitherMovesNorIsShredded) {
    TEMPROOT_REQUIRE_ROOT();
    testsupport::makeProtectedItems(root());
    const std::string neighbour = "/Library/Preferences/com.vendor.app.plist";
    const std::vector<std::string> sources = {"/Library", "/private", "/private/var",
                                              "/Library/Preferences", home() + "/Library"};
    for (const std::string& source : sources) {
        const std::string name = source.substr(source.rfind('/') + 1);
        const std::string target =
            source.substr(0, source.rfind('/')) + "/" + name + " Display/" + name;
        auto record = platform::scanRecordAt(source);
        ASSERT_TRUE(record);
        for (bool scanned : {true, false}) {
            SCOPED_TRACE(source + (scanned ? ", scanned" : ", the user's path"));
            const platform::ScanRecord* r = scanned ? &*record : nullptr;
            platform::Error error;
            auto files = platform::FileManager::defaultManager();
            EXPECT_FALSE(r ? files->moveItem(source, target, *r, &error)
                           : files->moveItem(source, target, &error));
            EXPECT_EQ(error.localizedDescription,
                      "“" + name + "” holds a location the system owns");
            std::vector<Int> numbers = {1, 2};
            if (r)
                for (Int n : platform::scanRecordToIntegers(*r)) numbers.push_back(n);
            Reply q = run(kMoveOperation, {{source, numbers}});
            EXPECT_FALSE(q.ok);
            EXPECT_EQ(q.entry(source), (std::vector<Int>{1, 2, 6}));
            std::string movedTo;
            auto o = eventhelper::movePlugin(source, target, &movedTo, r);
            EXPECT_FALSE(o.ok());
            EXPECT_EQ(o.description, "“" + name + "” holds a location the system owns");
            EXPECT_TRUE(exists(source));
            EXPECT_FALSE(exists(source + " Display"));
        }
        auto shred = eventhelper::shredItem(source);
        EXPECT_FALSE(shred.ok());
        EXPECT_EQ(shred.description, "“" + name + "” holds a location the system owns");
        EXPECT_EQ(read(neighbour), "protected bytes");
    }
    for (const auto& item : testsupport::protectedItems(home()))
        EXPECT_TRUE(exists(item.path)) << item.path;
}

// The system's layout against each helper's Delete of the folders above it (with the folder's
// own record too), and the Move and Shred of every location: what the system and other makers
// own outside the places the cleans reach stays, whoever asks.
TEST_F(ChangedBeforeMoveOrShredTest, EachHelperKeepsTheSystemsLayout) {
    TEMPROOT_REQUIRE_ROOT();
    testsupport::makeMacLayout(root());
    auto kept = [&] {
        for (const auto& l : testsupport::macLayout())
            if (l.kind != testsupport::SystemLocation::Kind::cleanable) {
                EXPECT_TRUE(exists(l.path)) << l.path;
            }
    };
    for (const std::string folder : {"/Library", "/private"}) {
        SCOPED_TRACE(folder);
        auto record = platform::scanRecordAt(folder);
        ASSERT_TRUE(record);
        EXPECT_FALSE(run(kDeleteOperation, {{folder, {1, 2}}}).ok);
        kept();
        EXPECT_FALSE(eventhelper::removeScannedItem(folder, *record).ok());
        kept();
        EXPECT_FALSE(eventhelper::removeItem(folder).ok());
        kept();
    }
    for (const auto& l : testsupport::macLayout()) {
        if (l.kind == testsupport::SystemLocation::Kind::cleanable) continue;
        SCOPED_TRACE(l.path);
        const std::string display = l.path.substr(0, l.path.rfind('/')) + " Display";
        EXPECT_FALSE(run(kMoveOperation, {{l.path, {1, 2}}}).ok);
        EXPECT_FALSE(run(kShredOperation, {{l.path, {1}}}).ok);
        std::string movedTo;
        auto record = platform::scanRecordAt(l.path);
        ASSERT_TRUE(record);
        EXPECT_FALSE(eventhelper::movePlugin(l.path, display + "/x", &movedTo, &*record).ok());
        EXPECT_FALSE(eventhelper::shredItem(l.path).ok());
        EXPECT_TRUE(exists(l.path));
    }
    kept();
    for (const auto& l : testsupport::macLayout()) {
        auto st = platform::scanRecordAt(l.path);
        if (st && st->type == platform::FileStatus::Type::regular &&
            l.path.find("Info.plist") == std::string::npos &&
            l.kind != testsupport::SystemLocation::Kind::cleanable) {
            EXPECT_EQ(read(l.path), testsupport::kMacLayoutBytes) << l.path;
        }
    }
}

// The shred of a folder lists it first; the change is laid just as a file it listed is opened
// to be overwritten. Only PrivilegedEventHelper shreds folders (Quorvex takes one file the user
// named, with no listing); the in-process shredder has the same rows with its own fixture.
TEST_F(ChangedBeforeMoveOrShredTest, AShreddedFoldersFileIsWrittenOnlyWhileItIsTheOneListed) {
    WITH_PRIVATE_MOUNTS({
        int n = 0;
        for (Change c : {Change::linkOverFolder, Change::mountOverFolder}) {
            SCOPED_TRACE(nameOf(c));
            const std::string base = home() + "/Shreds/" + std::to_string(n++);
            const std::string shredded = base + "/Folder", sub = shredded + "/sub";
            const std::string elsewhere = base + "/Elsewhere";
            writeFile(shredded + "/first", "first");
            writeFile(sub + "/victim", "listed");
            writeFile(elsewhere + "/victim", "precious");
            bool laid = false;
            platform::setOverwriteStepHook(
                [&](platform::OverwriteStep step, const std::string& path, platform::Int64) {
                    if (step == platform::OverwriteStep::open && path == sub + "/victim" && !laid) {
                        laid = true;
                        change(c, sub, "victim", elsewhere);
                    }
                    return 0;
                });
            auto o = eventhelper::shredItem(shredded);
            platform::setOverwriteStepHook({});
            EXPECT_TRUE(laid);
            EXPECT_FALSE(o.ok()) << o.description;
            EXPECT_EQ(read(elsewhere + "/victim"), "precious");
            EXPECT_TRUE(exists(shredded));
        }
    });
}

}  // namespace
}  // namespace quorvextest
