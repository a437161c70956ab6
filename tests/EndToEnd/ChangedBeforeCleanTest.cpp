// Items changed between the scan and the clean, as the user or another account could change
// them while tessaly-host pauses before its clean: each cleaner, in-process (the login owns the
// tree) and through the installed helper (the login may not remove root's items, so they go to
// the helper from the start). Whatever stands at a ticked path after the scan is kept, and the
// entry fails with the reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/AppBuilder.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestImages.h"

namespace changedtest {

using Json = nlohmann::json;

const std::string kHost = TESSALY_BINARY_DIR "/tessaly-host";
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

class ChangedBeforeCleanTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        std::ifstream in(TESSALY_CODESIGN_TEST_DIR "/CodeSigningAnchors.plist", std::ios::binary);
        std::stringstream anchors;
        anchors << in.rdbuf();
        ASSERT_FALSE(anchors.str().empty()) << "no test anchors in the build folder";
        writeFile("/Library/Security/CodeSigningAnchors.plist", anchors.str());
        writeTool("/usr/bin/mdls", "exit 0\n");
    }
    void TearDown() override {
        for (pid_t pid : testsupport::processesRunningFrom(root().hostRoot())) ::kill(pid, SIGTERM);
        testsupport::eventually(
            [&] { return testsupport::processesRunningFrom(root().hostRoot()).empty(); });
        TempRootTest::TearDown();
    }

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
    };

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
        return argv;
    }

    void runRows(const std::string& user, bool thirdUser) {
        const std::string home = "/Users/" + user;
        const bool viaHelper = user != "root";
        mkdir(home + "/Documents");
        for (Row& row : rows(home, thirdUser)) {
            SCOPED_TRACE(row.name);
            row.setup();
            std::vector<std::string> argv = cleanCommand(user, row);
            argv.insert(argv.end(), {"--pause-before-clean", "1"});
            bool changed = false;
            testsupport::RunOptions options;
            options.watchErr = [&](const std::string& err) {
                if (changed || err.find("the clean starts in") == std::string::npos) return;
                changed = true;
                row.change();
            };
            auto r = testsupport::runProgram(argv, options);
            ASSERT_TRUE(changed) << r.err;
            EXPECT_EQ(r.status, 1) << r.err;
            Json j = Json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
            const Json& fin = j.contains("finish") ? j["finish"] : j;
            EXPECT_EQ(fin["status"], 3) << fin.dump(2);
            // The reason in the words of whoever refused: the helper names the path it was sent.
            const std::string reason =
                (viaHelper ? row.ticked
                           : "“" + row.ticked.substr(row.ticked.rfind('/') + 1) + "”") +
                " changed since the scan";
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

using changedtest::ChangedBeforeCleanTest;
using changedtest::kHelperTool;

TEST_F(ChangedBeforeCleanTest, InProcessTheChangedItemIsKept) {
    TEMPROOT_REQUIRE_ROOT();
    // The login is this process's own account: it owns the tree and removes in-process.
    runRows("root", false);
    EXPECT_FALSE(exists(kHelperTool));
}

TEST_F(ChangedBeforeCleanTest, ThroughTheHelperTheChangedItemIsKept) {
    TEMPROOT_REQUIRE_ROOT();
    // alice may not remove what root owns, so each ticked item goes to the helper with its
    // record; the folders put in their place belong to alice's home, or to a third user.
    runRows("alice", false);
    EXPECT_TRUE(exists(kHelperTool));
}

TEST_F(ChangedBeforeCleanTest, ThroughTheHelperAThirdUsersFolderIsKept) {
    TEMPROOT_REQUIRE_ROOT();
    runRows("alice", true);
    EXPECT_TRUE(exists(kHelperTool));
}

TEST_F(ChangedBeforeCleanTest, ThroughTheHelperEveryCleanersUnchangedItemGoes) {
    TEMPROOT_REQUIRE_ROOT();
    runRowsUnchanged("alice");
    EXPECT_TRUE(exists(kHelperTool));
}
