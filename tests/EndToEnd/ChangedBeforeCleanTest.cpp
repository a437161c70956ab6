// Items changed between the scan and the clean, as the user or another account could change
// them while tessaly-host pauses before its clean: each cleaner, in-process (the login owns the
// tree) and through the installed helper (the login may not remove root's items, so they go to
// the helper from the start). Whatever stands at a ticked path after the scan is kept, and the
// entry fails with the reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Tessaly/Clean/HelperCleanService.h"
#include "tests/support/AppBuilder.h"
#include "tests/support/HelperRootTest.h"
#include "tests/support/ReusedInode.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestImages.h"
#include "tests/support/BuildPaths.h"

namespace changedtest {

using Json = nlohmann::json;

const std::string kHost = testsupport::binaryDir() + "/tessaly-host";
const std::string kHelperTool = "/Library/PrivilegedHelperTools/com.velmora.KlarevoHelper";

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The logical path of an entry of the finish.
std::string pathOf(const Json& entry) {
    std::string path = percentDecoded(entry.value("url", "").substr(std::string("file://").size()));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

class ChangedBeforeCleanTest : public testsupport::HelperRootTest {
  protected:
    void SetUp() override {
        HelperRootTest::SetUp();
        writeTool("/usr/bin/mdls", "exit 0\n");
    }

    // The folder removed and a new one with a file made in its place, on its inode where the
    // file system gives it back. inodeReused_: the new folder's record is the old one's (the same
    // inode, and a volume that keeps no birth times).
    void reuseInode(const std::string& folder) {
        inodeReused_ =
            testsupport::remakeOnItsInode(root(), folder) && !testsupport::keepsBirthTimes(root());
        writeFile(folder + "/new.txt", "the user's new folder");
    }
    bool inodeReused_ = false;

    void move(const std::string& from, const std::string& to) {
        ASSERT_EQ(::rename(host(from).c_str(), host(to).c_str()), 0) << from << " to " << to;
    }

    // One change: the tree the scan sees, the clean command (after "clean"), the change made
    // while the host pauses, and what must be there afterwards (path, a file's contents, or ""
    // when it need only be there).
    struct Row {
        std::string name;
        std::function<void()> setup;
        std::vector<std::string> command;
        std::function<void()> change;
        std::string ticked;  // the entry that fails
        std::vector<std::pair<std::string, std::string>> kept;
        // Why it fails (after the quoted name or the path); a row the library refuses before
        // anything is sent gives its reason in the library's words, through the helper too.
        std::string reason = "changed since the scan";
        bool byLibrary = false;
        std::vector<std::string> gone = {};
        // The item whose reason the ticked entry gives, when not itself (one inside it).
        std::string failedItem = "";
        // A folder whose walk, before and after the clean, must differ by the freed total.
        std::string measured = "";
        // The change makes a new folder that keeps its reason only on the old one's inode
        // (otherwise it is another folder: "changed since the scan").
        bool onReusedInode = false;
        // The row needs a volume that keeps birth times (a folder listed as one item, made again
        // on its inode, is told apart by nothing else).
        bool needsBirthTime = false;
    };

    // The bytes of what lies below a folder (not followed), as an lstat walk counts them.
    std::int64_t bytesBelow(const std::string& folder) {
        std::int64_t total = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(host(folder), ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st;
            if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) total += st.st_size;
        }
        return total;
    }

    std::vector<Row> rows(const std::string& home, bool thirdUser) {
        const std::string team = home + "/team", trash = home + "/.Trash";
        const std::string docs = home + "/Documents";
        const std::string dups = home + "/Dups", pics = home + "/Pics";
        const std::string lib = home + "/Library";
        // The folder that takes the ticked item's place, with a file of the user's in it.
        auto folder = [this, thirdUser](const std::string& path, const std::string& file) {
            writeFile(path + "/" + file, "the user's " + file);
            if (thirdUser) {
                chown(path + "/" + file, testsupport::kNobodyUID);
                chown(path, testsupport::kNobodyUID);
            }
        };
        auto image = [this](const std::string& path, unsigned seed) {
            ASSERT_TRUE(testsupport::writeImage(root(), path,
                                                testsupport::photoLikeBitmap(64, 64, seed),
                                                platform::ImageFormat::JPEG));
        };
        // A disk-usage row: the ticked folder gets `added` during the pause and stays with it.
        auto grown = [=, this](const std::string& what, const std::string& name,
                               const std::string& added,
                               std::function<void(const std::string&)> add) {
            const std::string folder = team + "/" + name;
            return Row{"disk usage: " + what + " the ticked folder",
                       [=, this] { writeFile(folder + "/a.txt", "scanned"); },
                       {"disk-usage", "--feature", "6", "--path", host(team), "--select-path",
                        host(folder)},
                       [=] { add(folder + "/" + added); },
                       folder,
                       {{folder + "/" + added, ""}},
                       "holds items added since the scan",
                       false,
                       {folder + "/a.txt"}};
        };
        // A duplicates row: the ticked copy NAME2 of NAME1 gets `added` during the pause.
        auto grownCopy = [=, this](const std::string& what, const std::string& name,
                                   const std::string& added,
                                   std::function<void(const std::string&)> add) {
            const std::string kept = dups + "/" + name + "1", ticked = dups + "/" + name + "2";
            const std::string bytes(3000, name[0]);
            return Row{"duplicates: " + what + " the ticked folder copy",
                       [=, this] {
                           writeFile(kept + "/x", bytes);
                           writeFile(ticked + "/x", bytes);
                       },
                       {"duplicates", "--feature", "7", "--path", host(dups), "--min-size", "2",
                        "--select-path", host(ticked)},
                       [=] { add(ticked + "/" + added); },
                       ticked,
                       {{ticked + "/" + added, ""}, {ticked + "/x", bytes}},
                       "changed since the scan",
                       true};
        };
        auto app = [this](const std::string& name) {
            testsupport::makeApp(root(), "/Applications/" + name + ".app", "com.example." + name,
                                 name, 10);
            writeTool("/usr/bin/mdfind", "echo /Applications/" + name + ".app\n");
        };
        return {
            {"disk usage: the ticked file renamed away, the user's folder renamed to its name",
             [=, this] {
                 writeFile(team + "/junk.bin", std::string(1000, 'j'));
                 folder(team + "/Project", "plan.txt");
             },
             {"disk-usage", "--feature", "6", "--path", host(team), "--select-path",
              host(team + "/junk.bin")},
             [=, this] {
                 move(team + "/junk.bin", team + "/junk.old");
                 move(team + "/Project", team + "/junk.bin");
             },
             team + "/junk.bin",
             {{team + "/junk.bin/plan.txt", "the user's plan.txt"},
              {team + "/junk.old", std::string(1000, 'j')}}},
            // A folder the scan listed with its contents goes only while empty.
            grown("a file saved into", "old", "new-report.docx",
                  [this](const std::string& p) { writeFile(p, "saved during the pause"); }),
            grown("an empty sub-folder made in", "old2", "sub",
                  [this](const std::string& p) { mkdir(p); }),
            grown("a link laid into", "old3", "link",
                  [this, docs](const std::string& p) { symlink(p, docs); }),
            // A folder keeping an item that changed gives that item's reason; what went counts.
            {"disk usage: a file edited inside the ticked folder",
             [=, this] {
                 writeFile(team + "/kept/a.bin", std::string(1000, 'a'));
                 writeFile(team + "/kept/b.bin", std::string(2000, 'b'));
                 writeFile(team + "/kept/c.txt", std::string(3000, 'c'));
             },
             {"disk-usage", "--feature", "6", "--path", host(team), "--select-path",
              host(team + "/kept")},
             [=, this] { writeFile(team + "/kept/c.txt", std::string(3000, 'C')); },
             team + "/kept",
             {{team + "/kept/c.txt", std::string(3000, 'C')}},
             "changed since the scan",
             false,
             {team + "/kept/a.bin", team + "/kept/b.bin"},
             team + "/kept/c.txt",
             team},
            {"disk usage: a new folder on the ticked empty folder's inode",
             [=, this] { mkdir(team + "/empty"); },
             {"disk-usage", "--feature", "6", "--path", host(team), "--select-path",
              host(team + "/empty")},
             [=, this] { reuseInode(team + "/empty"); },
             team + "/empty",
             {{team + "/empty/new.txt", "the user's new folder"}},
             "holds items added since the scan",
             false,
             {},
             "",
             "",
             true},
            {"trash: the ticked item replaced by the user's folder",
             [=, this] {
                 writeFile(trash + "/report.pdf", "old report");
                 folder(docs + "/Letters", "letter.txt");
             },
             {"trash", "--feature", "4", "--select-path", host(trash + "/report.pdf")},
             [=, this] {
                 move(trash + "/report.pdf", docs + "/report.pdf");
                 move(docs + "/Letters", trash + "/report.pdf");
             },
             trash + "/report.pdf",
             {{trash + "/report.pdf/letter.txt", "the user's letter.txt"}}},
            // A folder listed as one item, removed and made again on its inode with a file
            // saved into it: the birth time tells it apart.
            {"trash: the ticked folder made again on its inode",
             [=, this] { writeFile(trash + "/Project/old.txt", "old"); },
             {"trash", "--feature", "4", "--select-path", host(trash + "/Project")},
             [=, this] { reuseInode(trash + "/Project"); },
             trash + "/Project",
             {{trash + "/Project/new.txt", "the user's new folder"}},
             "changed since the scan",
             false,
             {},
             "",
             "",
             false,
             true},
            {"system caches: the ticked cache folder made again on its inode",
             [=, this] { writeFile(lib + "/Caches/com.app.cache/old.db", "old"); },
             {"system", "--feature", "0", "--select-path", host(lib + "/Caches/com.app.cache")},
             [=, this] { reuseInode(lib + "/Caches/com.app.cache"); },
             lib + "/Caches/com.app.cache",
             {{lib + "/Caches/com.app.cache/new.txt", "the user's new folder"}},
             "changed since the scan",
             false,
             {},
             "",
             "",
             false,
             true},
            {"large and old: the ticked file replaced by a new one of the same name",
             [=, this] { writeFile(home + "/Movies/big.mov", std::int64_t{60} << 20); },
             {"large-old", "--feature", "5", "--select-path", host(home + "/Movies/big.mov")},
             [=, this] {
                 root().remove(home + "/Movies/big.mov");
                 writeFile(home + "/Movies/big.mov", std::int64_t{61} << 20);
             },
             home + "/Movies/big.mov",
             {{home + "/Movies/big.mov", ""}}},
            {"duplicates: the ticked copy replaced by another file",
             [=, this] {
                 writeFile(dups + "/p1", std::string(3000, 'p'));
                 writeFile(dups + "/p2", std::string(3000, 'p'));
             },
             {"duplicates", "--feature", "7", "--path", host(dups), "--min-size", "2",
              "--select-path", host(dups + "/p2")},
             [=, this] {
                 root().remove(dups + "/p2");
                 writeFile(dups + "/p2", std::string(3000, 'q'));
             },
             dups + "/p2",
             {{dups + "/p1", std::string(3000, 'p')}, {dups + "/p2", std::string(3000, 'q')}}},
            // A ticked folder copy holds what the scan listed, entry by entry, or stays.
            grownCopy("a link laid into", "f", "link",
                      [this, docs](const std::string& p) { symlink(p, docs); }),
            grownCopy("an empty folder made in", "g", "sub",
                      [this](const std::string& p) { mkdir(p); }),
            grownCopy("a file saved into", "h", "new.txt",
                      [this](const std::string& p) { writeFile(p, "saved during the pause"); }),
            {"similar: the ticked picture replaced by the user's folder",
             [=, this] {
                 image(pics + "/a.jpg", 7);
                 image(pics + "/b.jpg", 7);
                 folder(docs + "/Album", "photo.txt");
             },
             {"similar", "--feature", "8", "--path", host(pics), "--select-path",
              host(pics + "/b.jpg")},
             [=, this] {
                 move(pics + "/b.jpg", docs + "/b.jpg");
                 move(docs + "/Album", pics + "/b.jpg");
             },
             pics + "/b.jpg",
             {{pics + "/b.jpg/photo.txt", "the user's photo.txt"}}},
            {"uninstaller: the application replaced by the user's folder",
             [=, this] {
                 app("Foo");
                 folder(docs + "/Work", "notes.txt");
             },
             {"uninstaller", "--feature", "11", "--app", host("/Applications/Foo.app"),
              "--select-path", host("/Applications/Foo.app")},
             [=, this] {
                 move("/Applications/Foo.app", docs + "/Foo.app");
                 move(docs + "/Work", "/Applications/Foo.app");
             },
             "/Applications/Foo.app",
             {{"/Applications/Foo.app/notes.txt", "the user's notes.txt"}}},
            {"uninstaller: a related file replaced by the user's folder",
             [=, this] {
                 app("Bar");
                 writeFile(lib + "/Preferences/com.example.Bar.plist", "prefs");
                 folder(docs + "/Taxes", "2024.txt");
             },
             {"uninstaller", "--feature", "11", "--app", host("/Applications/Bar.app"),
              "--select-path", host(lib + "/Preferences/com.example.Bar.plist")},
             [=, this] {
                 move(lib + "/Preferences/com.example.Bar.plist", docs + "/Bar.plist");
                 move(docs + "/Taxes", lib + "/Preferences/com.example.Bar.plist");
             },
             lib + "/Preferences/com.example.Bar.plist",
             {{lib + "/Preferences/com.example.Bar.plist/2024.txt", "the user's 2024.txt"}}},
            {"uninstaller: a leftover replaced by the user's folder",
             [=, this] {
                 writeFile(lib + "/Preferences/net.example.gone.plist", "left over");
                 folder(docs + "/Recipes", "soup.txt");
             },
             {"uninstaller", "--feature", "11", "--leftovers", "--select-path",
              host(lib + "/Preferences/net.example.gone.plist")},
             [=, this] {
                 move(lib + "/Preferences/net.example.gone.plist", docs + "/gone.plist");
                 move(docs + "/Recipes", lib + "/Preferences/net.example.gone.plist");
             },
             lib + "/Preferences/net.example.gone.plist",
             {{lib + "/Preferences/net.example.gone.plist/soup.txt", "the user's soup.txt"}}},
        };
    }

    std::vector<std::string> cleanCommand(const std::string& user, const Row& row) {
        std::vector<std::string> argv = {kHost,    "--root", root().hostRoot(),
                                         "--user", user,     "clean"};
        argv.insert(argv.end(), row.command.begin(), row.command.end());
        argv.push_back("--yes");
        return argv;
    }

    void runRows(const std::string& user, bool thirdUser) {
        const std::string home = "/Users/" + user;
        const bool viaHelper = user != "root";
        mkdir(home + "/Documents");
        const bool births = testsupport::keepsBirthTimes(root());
        for (Row& row : rows(home, thirdUser)) {
            SCOPED_TRACE(row.name);
            if (row.needsBirthTime && !births) continue;
            row.setup();
            std::vector<std::string> argv = cleanCommand(user, row);
            // The pause ends when the change is made: its time is only a bound.
            argv.insert(argv.end(), {"--pause-before-clean", "60"});
            bool changed = false;
            std::int64_t before = 0;
            testsupport::RunOptions options;
            options.watchErr = [&](const std::string& err) -> std::string {
                if (changed || err.find("the clean starts in") == std::string::npos) return "";
                changed = true;
                row.change();
                if (!row.measured.empty()) before = bytesBelow(row.measured);
                return "\n";
            };
            auto r = testsupport::runProgram(argv, options);
            ASSERT_TRUE(changed) << r.err;
            EXPECT_EQ(r.status, 1) << r.err;
            Json j = Json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
            const Json& fin = j.contains("finish") ? j["finish"] : j;
            EXPECT_EQ(fin["status"], 3) << fin.dump(2);
            // The reason in the words of whoever refused: the helper names the path it was sent.
            // A new folder that did not get the old one's inode is another folder.
            if (row.onReusedInode && !inodeReused_) row.reason = "changed since the scan";
            const std::string& item = row.failedItem.empty() ? row.ticked : row.failedItem;
            const std::string reason =
                (viaHelper && !row.byLibrary ? item
                                             : "“" + item.substr(item.rfind('/') + 1) + "”") +
                " " + row.reason;
            if (!row.measured.empty()) {
                EXPECT_EQ(fin["size"], before - bytesBelow(row.measured)) << fin.dump(2);
            }
            bool reported = false;
            for (const Json& e : fin["errorFiles"])
                if (pathOf(e) == row.ticked) reported = e.value("deleteErrorDesc", "") == reason;
            EXPECT_TRUE(reported) << reason << "\n" << fin.dump(2);
            for (const auto& [path, contents] : row.kept) {
                EXPECT_TRUE(exists(path)) << path;
                if (!contents.empty()) {
                    EXPECT_EQ(read(path), contents) << path;
                }
            }
            for (const auto& path : row.gone) EXPECT_FALSE(exists(path)) << path;
        }
    }

    // The same rows with nothing changed: each ticked item goes, through the helper when the
    // login may not remove it. The helper serves a scanned item only with the scan's record, so
    // a cleaner that sent one without would leave it.
    void runRowsUnchanged(const std::string& user) {
        const std::string home = "/Users/" + user;
        mkdir(home + "/Documents");
        for (Row& row : rows(home, false)) {
            SCOPED_TRACE(row.name);
            row.setup();
            auto r = testsupport::runProgram(cleanCommand(user, row));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_FALSE(exists(row.ticked)) << r.out;
        }
    }
};

}  // namespace changedtest

// Qualified: this file may share a compilation unit with other tests of their own kHost.
using changedtest::ChangedBeforeCleanTest;

TEST_F(ChangedBeforeCleanTest, InProcessTheChangedItemIsKept) {
    TEMPROOT_REQUIRE_ROOT();
    // The login is this process's own account: it owns the tree and removes in-process.
    runRows("root", false);
    EXPECT_FALSE(exists(changedtest::kHelperTool));
}

TEST_F(ChangedBeforeCleanTest, ThroughTheHelperTheChangedItemIsKept) {
    TEMPROOT_REQUIRE_ROOT();
    // alice may not remove what root owns, so each ticked item goes to the helper with its
    // record; the folders put in their place belong to alice's home, or to a third user.
    runRows("alice", false);
    EXPECT_TRUE(exists(changedtest::kHelperTool));
}

TEST_F(ChangedBeforeCleanTest, ThroughTheHelperAThirdUsersFolderIsKept) {
    TEMPROOT_REQUIRE_ROOT();
    runRows("alice", true);
    EXPECT_TRUE(exists(changedtest::kHelperTool));
}

TEST_F(ChangedBeforeCleanTest, ThroughTheHelperEveryCleanersUnchangedItemGoes) {
    TEMPROOT_REQUIRE_ROOT();
    runRowsUnchanged("alice");
    EXPECT_TRUE(exists(changedtest::kHelperTool));
}

// Every ticked name of one hard-linked file goes, in-process and through the helper: the first
// removal changes the file's status-change time for the other names, and the remover knows
// that change is the clean's own. The freed total counts each name, as the scan did.
TEST_F(ChangedBeforeCleanTest, EveryTickedNameOfAHardLinkedFileGoes) {
    TEMPROOT_REQUIRE_ROOT();
    struct Row {
        std::string name;
        std::string first, second;  // the two names, below the home
        std::int64_t size;
        std::vector<std::string> command;  // before the --select-path options
    };
    for (const std::string user : {"root", "alice"}) {
        const std::string home = "/Users/" + user;
        const std::vector<Row> rows = {
            {"trash", "/.Trash/a.bin", "/.Trash/b.bin", 3000, {"trash", "--feature", "4"}},
            {"system caches",
             "/Library/Caches/a.cache",
             "/Library/Caches/b.cache",
             3000,
             {"system", "--feature", "0"}},
            {"mail",
             "/Library/Mail/V9/Box.mbox/Attachments/1/a.pdf",
             "/Library/Mail/V9/Box.mbox/Attachments/2/b.pdf",
             3000,
             {"mail", "--feature", "1"}},
            {"large and old",
             "/Movies/a.mov",
             "/Movies/b.mov",
             std::int64_t{60} << 20,
             {"large-old", "--feature", "5"}},
            {"disk usage",
             "/team/a.bin",
             "/team/b.bin",
             3000,
             {"disk-usage", "--feature", "6", "--path", host(home + "/team")}},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(user + ": " + row.name);
            const std::string first = home + row.first, second = home + row.second;
            writeFile(first, row.size);
            mkdir(second.substr(0, second.rfind('/')));
            ASSERT_EQ(::link(host(first).c_str(), host(second).c_str()), 0);
            std::vector<std::string> argv = {changedtest::kHost, "--root", root().hostRoot(),
                                             "--user",           user,     "clean"};
            argv.insert(argv.end(), row.command.begin(), row.command.end());
            argv.push_back("--yes");
            argv.insert(argv.end(), {"--select-path", host(first), "--select-path", host(second)});
            auto r = testsupport::runProgram(argv);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            changedtest::Json j = changedtest::Json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
            const changedtest::Json& fin = j.contains("finish") ? j["finish"] : j;
            EXPECT_EQ(fin["status"], 0) << fin.dump(2);
            EXPECT_EQ(fin["size"], 2 * row.size) << fin.dump(2);
            EXPECT_FALSE(exists(first));
            EXPECT_FALSE(exists(second));
        }
    }
}

// A clean larger than one request to the helper goes in parts; two names of one file that fall
// into different parts both go, since the helper knows the change the first part's removal made.
TEST_F(ChangedBeforeCleanTest, TwoNamesOfOneFileInDifferentPartsOfTheHelpersRequestBothGo) {
    TEMPROOT_REQUIRE_ROOT();
    // Each ticked folder fills one part exactly, whichever is sent first.
    const size_t perPart = tessaly::HelperCleanService::defaultRequestPartLimit;
    const std::string team = "/Users/alice/team";
    for (const std::string name : {"A", "B"})
        for (size_t i = 1; i < perPart; ++i)
            writeFile(team + "/" + name + "/" + std::to_string(i), "f");
    writeFile(team + "/A/linked", std::string(5000, 'l'));
    ASSERT_EQ(::link(host(team + "/A/linked").c_str(), host(team + "/B/linked").c_str()), 0);
    auto r = testsupport::runProgram({changedtest::kHost, "--root", root().hostRoot(), "--user",
                                      "alice", "clean", "disk-usage", "--yes", "--feature", "6",
                                      "--path", host(team), "--select-path", host(team + "/A"),
                                      "--select-path", host(team + "/B")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    changedtest::Json j = changedtest::Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
    const changedtest::Json& fin = j.contains("finish") ? j["finish"] : j;
    EXPECT_EQ(fin["status"], 0) << fin["errorFiles"].dump(2).substr(0, 2000);
    EXPECT_EQ(fin["size"], static_cast<std::int64_t>(2 * (perPart - 1) + 2 * 5000));
    EXPECT_FALSE(exists(team + "/A"));
    EXPECT_FALSE(exists(team + "/B"));
    EXPECT_TRUE(exists(team));
}

// A FIFO, a socket and a device node are disk-usage entries of 0 bytes with their record: the
// ticked folder holding them goes with them, in process and through the helper; one made after
// the scan is what keeps a folder ("holds items added since the scan").
TEST_F(ChangedBeforeCleanTest, ATickedFolderHoldingSpecialFilesGoesWithThem) {
    TEMPROOT_REQUIRE_ROOT();
    for (const std::string user : {"root", "alice"}) {
        SCOPED_TRACE(user);
        const std::string team = "/Users/" + user + "/team", folder = team + "/Specials";
        writeFile(folder + "/a.txt", "scanned");
        ASSERT_EQ(::mkfifo(host(folder + "/pipe").c_str(), 0600), 0);
        ASSERT_EQ(::mknod(host(folder + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        const std::string socketPath = host(folder + "/socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        auto r = testsupport::runProgram({changedtest::kHost, "--root", root().hostRoot(), "--user",
                                          user, "clean", "disk-usage", "--yes", "--feature", "6",
                                          "--path", host(team), "--select-path", host(folder)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(exists(folder)) << r.out;
        EXPECT_TRUE(exists(team));
    }
}
