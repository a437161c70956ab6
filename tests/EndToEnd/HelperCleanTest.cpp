// tessaly-host, the launchd stand-in and the privileged helper as separate processes: a clean of
// a trash holding an item the user may not remove goes through the helper, which the host
// installs from its bundle with SMJobBless and launchd starts on the first message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/XPC/XPCListener.h"
#include "Tessaly/Helper/HelperProtocol.h"
#include "tests/support/HelperRootTest.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ThisProgram.h"
#include "tests/support/BuildPaths.h"

extern char** environ;

namespace {

using testsupport::eventually;

using Json = nlohmann::json;

const std::string kHost = testsupport::binaryDir() + "/tessaly-host";
// The sample bundle without the helper inside.
const std::string kBareBundle = testsupport::sourceDir() + "/Host/SampleBundle/Klarevo.app";
const std::string kHelperLabel = "com.velmora.KlarevoHelper";
// The root folder an older helper started by the test serves.
constexpr const char* kOlderHelperRoot = "TESSALY_OLDER_HELPER_ROOT";

using Outcome = testsupport::ProgramOutcome;

Outcome run(const std::vector<std::string>& argv) {
    return testsupport::runProgram(argv);
}

class HelperCleanTest : public testsupport::HelperRootTest {
  protected:
    // The host runs as root here: items of root are the user's own, those of another uid go to
    // the helper.
    std::string fixtureUserName() const override { return "root"; }

    Outcome runHost(std::vector<std::string> args, const std::string& bundle = "") {
        std::vector<std::string> argv = {kHost, "--root", root().hostRoot(), "--user", "root"};
        if (!bundle.empty()) argv.insert(argv.end(), {"--bundle", bundle});
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    // A clean that leaves a ticked item in place exits 1.
    Json clean(const std::string& bundle = "", int status = 0) {
        Outcome r =
            runHost({"clean", "trash", "--yes", "--feature", "4", "--select", "all"}, bundle);
        EXPECT_EQ(r.status, status) << r.err;
        Json j = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
        return j;
    }

    // A trash with one item of the user and, in a folder of another uid, one that is not.
    void makeTrash() {
        writeFile(trash + "/mine.txt", std::string(100, 'm'));
        writeFile(trash + "/Locked/theirs.db", std::string(1000, 't'));
        chown(trash + "/Locked/theirs.db", testsupport::kNobodyUID, testsupport::kNogroupGID);
        chown(trash + "/Locked", testsupport::kNobodyUID, testsupport::kNogroupGID);
        chmod(trash + "/Locked", 0755);
    }

    const std::string trash = "/Users/root/.Trash";
};

TEST_F(HelperCleanTest, ItemOfAnotherUserGoesThroughTheInstalledHelper) {
    TEMPROOT_REQUIRE_ROOT();
    makeTrash();

    Json j = clean();
    EXPECT_EQ(j["status"], 0) << j.dump(2);
    EXPECT_EQ(j["desc"], "");
    EXPECT_TRUE(j["errorFiles"].empty()) << j.dump(2);
    EXPECT_EQ(j["size"], 1100);
    EXPECT_FALSE(exists(trash + "/Locked/theirs.db"));
    EXPECT_FALSE(exists(trash + "/Locked"));
    EXPECT_FALSE(exists(trash + "/mine.txt"));

    // SMJobBless put the helper in place; launchd started it from there, as its own process.
    EXPECT_TRUE(exists("/Library/PrivilegedHelperTools/" + kHelperLabel));
    EXPECT_TRUE(exists("/Library/LaunchDaemons/" + kHelperLabel + ".plist"));
    EXPECT_EQ(testsupport::processesRunningFrom(root().hostRoot()).size(), 1u);

    // A second clean uses the installed helper without installing it again.
    writeFile(trash + "/Locked2/again.db", "again");
    chown(trash + "/Locked2/again.db", testsupport::kNobodyUID);
    chown(trash + "/Locked2", testsupport::kNobodyUID);
    j = clean();
    EXPECT_EQ(j["status"], 0) << j.dump(2);
    EXPECT_FALSE(exists(trash + "/Locked2"));

    // Closing: confirmed, and the helper ends once the host has gone.
    Outcome closed = runHost({"helper", "close"});
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_EQ(closed.out, "close confirmed by " + kHelperLabel + "\n");
    EXPECT_TRUE(
        eventually([&] { return testsupport::processesRunningFrom(root().hostRoot()).empty(); }));
}

// Linux names need not be UTF-8: the scan finds such an item, the helper removes it and its
// reply, which carries the name's bytes, reports the removal.
TEST_F(HelperCleanTest, NameThatIsNotUtf8IsRemovedThroughTheHelper) {
    TEMPROOT_REQUIRE_ROOT();
    const std::string folder = trash + "/Locked\xff";
    writeFile(folder + "/theirs\xfe.db", std::string(1000, 't'));
    chown(folder + "/theirs\xfe.db", testsupport::kNobodyUID, testsupport::kNogroupGID);
    chown(folder, testsupport::kNobodyUID, testsupport::kNogroupGID);
    chmod(folder, 0755);

    Json j = clean();
    EXPECT_EQ(j["status"], 0) << j.dump(2);
    EXPECT_EQ(j["desc"], "");
    EXPECT_TRUE(j["errorFiles"].empty()) << j.dump(2);
    EXPECT_EQ(j["size"], 1000);
    EXPECT_FALSE(exists(folder));
}

TEST_F(HelperCleanTest, WithoutAHelperInTheBundleTheItemStaysAndIsReported) {
    TEMPROOT_REQUIRE_ROOT();
    makeTrash();

    Json j = clean(kBareBundle, 1);
    EXPECT_EQ(j["status"], 3) << j.dump(2);
    EXPECT_NE(j["desc"].get<std::string>().find("blessError: kSMErrorToolNotValid"),
              std::string::npos)
        << j.dump(2);
    EXPECT_TRUE(exists(trash + "/Locked/theirs.db"));
    EXPECT_FALSE(exists("/Library/PrivilegedHelperTools/" + kHelperLabel));
    EXPECT_TRUE(testsupport::processesRunningFrom(root().hostRoot()).empty());
}

// Another program than the host, holding the host's name and bundle but not its signature, is
// refused by the helper: nothing of the other user's goes.
TEST_F(HelperCleanTest, CopyOfTheHostWithoutItsSignatureIsRefused) {
    TEMPROOT_REQUIRE_ROOT();
    makeTrash();
    // Installed and started by the real host first.
    ASSERT_EQ(runHost({"helper", "install"}).status, 0);

    const std::string copy = "/Applications/Other.app/Contents/MacOS/tessaly-host";
    mkdir("/Applications/Other.app/Contents/MacOS");
    {
        std::ifstream in(kHost, std::ios::binary);
        std::ofstream out(host(copy), std::ios::binary);
        out << in.rdbuf();
    }
    chmod(copy, 0755);
    Outcome r = run({host(copy), "--root", root().hostRoot(), "--user", "root", "clean", "trash",
                     "--yes", "--feature", "4", "--select", "all"});
    EXPECT_EQ(r.status, 1) << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
    EXPECT_EQ(j["status"], 3) << j.dump(2);
    EXPECT_TRUE(exists(trash + "/Locked/theirs.db"));

    // The refusal did not end the helper: the signed host is still served.
    j = clean();
    EXPECT_EQ(j["status"], 0) << j.dump(2);
    EXPECT_FALSE(exists(trash + "/Locked/theirs.db"));
}

// An ordinary user (a real uid that is not root and has no account, so its login name is its
// number) empties its own trash: everything is its own, so nothing goes to the helper, which
// would serve only root and the administrators.
TEST_F(HelperCleanTest, AnOrdinaryUserEmptiesTheirOwnTrashWithoutTheHelper) {
    TEMPROOT_REQUIRE_ROOT();
    const uid_t uid = 54321;
    const std::string home = "/Users/" + std::to_string(uid), own = home + "/.Trash";
    for (const char* name : {"/report.pdf", "/Old Project/src/main.c", "/Old Project/notes"})
        writeFile(own + name, name);
    for (const char* item :
         {"", "/.Trash", "/.Trash/report.pdf", "/.Trash/Old Project", "/.Trash/Old Project/src",
          "/.Trash/Old Project/src/main.c", "/.Trash/Old Project/notes"})
        chown(home + item, uid, uid);
    testsupport::RunOptions as;
    as.uid = uid;
    as.gid = uid;
    Outcome r = testsupport::runProgram({kHost, "--root", root().hostRoot(), "clean", "trash",
                                         "--yes", "--feature", "4", "--select", "all"},
                                        as);
    EXPECT_EQ(r.status, 0) << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
    EXPECT_EQ(j["status"], 0) << j.dump(2);
    EXPECT_EQ(j["desc"], "");
    EXPECT_TRUE(j["errorFiles"].empty()) << j.dump(2);
    EXPECT_FALSE(exists(own + "/report.pdf"));
    EXPECT_FALSE(exists(own + "/Old Project"));
    EXPECT_TRUE(exists(own));
    EXPECT_FALSE(exists("/Library/PrivilegedHelperTools/" + kHelperLabel));
}

// A plug-in the helper removed is named as gone: `removed` in the JSON and, on a terminal, one
// line (its `items` list only the failures, so an empty list said nothing of what went).
TEST_F(HelperCleanTest, ARemovedPlugInIsNamedAsGone) {
    TEMPROOT_REQUIRE_ROOT();
    const std::string old = "/Library/Internet Plug-Ins/Old.plugin";
    const std::string stay = "/Library/Internet Plug-Ins/Stay.plugin";
    auto fill = [&] {
        writeFile(old + "/Contents/Info.plist", std::string(100, 'o'));
        writeFile(stay + "/Contents/Info.plist", "<plist><dict/></plist>");
    };
    auto cleanOld = [&](const testsupport::RunOptions& options) {
        return testsupport::runProgram({kHost, "--root", root().hostRoot(), "--user", "root",
                                        "clean", "plugins", "--yes", "--feature", "13",
                                        "--select-path", root().host(old)},
                                       options);
    };
    fill();
    Outcome piped = cleanOld({});
    EXPECT_EQ(piped.status, 0) << piped.err;
    Json j = Json::parse(piped.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << piped.out << piped.err;
    EXPECT_EQ(j["ok"], true) << j.dump(2);
    EXPECT_EQ(j["items"], Json::array());
    ASSERT_EQ(j["removed"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["removed"][0]["path"], old);
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(stay));

    fill();
    testsupport::RunOptions onTerminal;
    onTerminal.typed = "";
    onTerminal.outputOnTerminal = true;
    Outcome line = cleanOld(onTerminal);
    EXPECT_EQ(line.status, 0) << line.err;
    EXPECT_NE(line.terminal.find("removed 1 plug-in, "), std::string::npos) << line.terminal;
    EXPECT_EQ(line.terminal.find("{"), std::string::npos) << line.terminal;
    EXPECT_FALSE(exists(old));
}

// What an older application version installed is replaced before anything is sent to it: a
// helper from before the scan's record would remove whatever lies at a path.
TEST_F(HelperCleanTest, AnOlderInstalledHelperIsReplacedFirst) {
    TEMPROOT_REQUIRE_ROOT();
    ASSERT_EQ(runHost({"helper", "install"}).status, 0);
    const std::string tool = "/Library/PrivilegedHelperTools/" + kHelperLabel;
    const std::string current = read(tool);
    // The older installation: its version noted by that application, a tool that cannot serve.
    writeFile(tool, "#!/bin/sh\nexit 1\n");
    chmod(tool, 0755);
    {
        platform::UserDefaults defaults("com.velmora.Klarevo");
        defaults.set(kHelperLabel + "-Install", platform::PlistValue("100"));
        ASSERT_TRUE(defaults.synchronize());
    }
    makeTrash();

    Json j = clean();
    EXPECT_EQ(j["status"], 0) << j.dump(2);
    EXPECT_FALSE(exists(trash + "/Locked/theirs.db"));
    EXPECT_TRUE(read(tool) == current);
    Outcome status = runHost({"helper", "status"});
    EXPECT_NE(status.out.find("installed version: 130\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\nreinstall: no (the versions match)\n"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("helper: answers, version 1.4.0\n"), std::string::npos) << status.out;
}

// Each reason the helper refuses the host with reaches what the host prints, once per run: the
// finish of a clean, the one line of helper status and the failure of helper close.
TEST_F(HelperCleanTest, EachRefusalOfTheHelperReachesTheHostOnce) {
    TEMPROOT_REQUIRE_ROOT();
    const passwd* daemon = ::getpwnam("daemon");
    if (!daemon) GTEST_SKIP() << "no account \"daemon\"";
    const uid_t daemonUid = daemon->pw_uid;
    const gid_t daemonGid = daemon->pw_gid;
    // Installed and started as root: every case below meets this one instance.
    ASSERT_EQ(runHost({"helper", "install"}).status, 0);
    Outcome status = runHost({"helper", "status"});
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("\nhelper: answers, version "), std::string::npos) << status.out;

    const std::string copy = "/Applications/Other.app/Contents/MacOS/tessaly-host";
    mkdir("/Applications/Other.app/Contents/MacOS");
    {
        std::ifstream in(kHost, std::ios::binary);
        std::ofstream out(host(copy), std::ios::binary);
        out << in.rdbuf();
    }
    chmod(copy, 0755);
    const std::string anchors = "/Library/Security/CodeSigningAnchors.plist";

    struct Case {
        const char* what;
        std::string program;
        std::string user;
        bool asDaemon;
        std::string told;
    };
    const Case cases[] = {
        {"an account that is no administrator", kHost, "daemon", true, "not an administrator"},
        {"a copy of the host without its signature", host(copy), "root", false,
         "code identity does not match"},
        {"no anchors under the root", kHost, "root", false,
         "no trusted anchors at " + host(anchors)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.told.starts_with("no trusted anchors")) root().remove(anchors);
        // Two items the user may not remove, in a trash of the user's own.
        const std::string home = "/Users/" + c.user;
        for (const char* name : {"/a.db", "/b.db"}) {
            writeFile(home + "/.Trash/Locked" + name, "theirs");
            chown(home + "/.Trash/Locked" + name, testsupport::kNobodyUID,
                  testsupport::kNogroupGID);
        }
        chown(home + "/.Trash/Locked", testsupport::kNobodyUID, testsupport::kNogroupGID);
        chmod(home + "/.Trash/Locked", 0755);
        if (c.asDaemon) {
            // The application noted, for this account, the version of the helper in place, as
            // it does after installing one: so it talks to that helper instead of reinstalling.
            const std::string login = platform::NSUserName();
            platform::setUserName(c.user);
            {
                platform::UserDefaults defaults("com.velmora.Klarevo");
                defaults.set(kHelperLabel + "-Install", platform::PlistValue("130"));
                ASSERT_TRUE(defaults.synchronize());
            }
            platform::setUserName(login);
            for (const char* item : {"", "/.Trash", "/Library", "/Library/Preferences",
                                     "/Library/Preferences/com.velmora.Klarevo.plist"})
                chown(home + item, daemonUid, daemonGid);
        }
        auto hostRun = [&](std::vector<std::string> args) {
            std::vector<std::string> argv = {c.program, "--root", root().hostRoot(), "--user",
                                             c.user};
            argv.insert(argv.end(), args.begin(), args.end());
            return c.asDaemon ? testsupport::runProgramAs(daemonUid, daemonGid, argv) : run(argv);
        };

        Outcome r = hostRun({"clean", "trash", "--yes", "--feature", "4", "--select", "all"});
        EXPECT_EQ(r.status, 1) << r.err;
        Json j = Json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out << r.err;
        EXPECT_EQ(j["status"], 3) << j.dump(2);
        EXPECT_EQ(j["desc"], c.told) << j.dump(2);
        // The folder of both items, which the helper failed both of.
        EXPECT_EQ(j["errorFiles"].size(), 1u) << j.dump(2);
        EXPECT_TRUE(exists(home + "/.Trash/Locked/a.db"));

        Outcome asked = hostRun({"helper", "status"});
        EXPECT_EQ(asked.status, 1) << asked.out << asked.err;
        EXPECT_NE(asked.out.find("\nhelper: does not answer: " + c.told + "\n"), std::string::npos)
            << asked.out;
        // A task and a shred carry the same reason (beside the library's own text).
        Outcome task = hostRun({"task", "dns"});
        EXPECT_EQ(task.status, 1) << task.out << task.err;
        EXPECT_EQ(task.err, "tessaly-host: dns: " + c.told + " (Privilege Install Fail!)\n");
        EXPECT_EQ(Json::parse(task.out, nullptr, false)["reason"], c.told) << task.out;
        if (c.asDaemon) {
            const std::string item = home + "/.Trash/Locked/a.db";
            Outcome shred = hostRun({"shred", host(item)});
            EXPECT_EQ(shred.status, 1) << shred.out << shred.err;
            EXPECT_EQ(Json::parse(shred.out, nullptr, false)["paths"][item]["desc"], c.told)
                << shred.out;
            EXPECT_EQ(read(item), "theirs");
        }
        Outcome closed = hostRun({"helper", "close"});
        EXPECT_EQ(closed.status, 1) << closed.out;
        EXPECT_NE(closed.err.find("tessaly-host: helper: close not confirmed: " + c.told + "\n"),
                  std::string::npos)
            << closed.err;
    }
    // None of it ended the helper.
    EXPECT_EQ(testsupport::processesRunningFrom(root().hostRoot()).size(), 1u);
}

}  // namespace

// The helper as an earlier build shipped it, started by another process than the host (as an
// earlier host's run left it running): it says version 1.0.0 and removes whatever lies at each
// path of a Delete, records or not.
TEST(OlderHelper, DISABLED_Serves) {
    const char* root = std::getenv(kOlderHelperRoot);
    ASSERT_TRUE(root);
    ASSERT_TRUE(platform::setFileSystemRoot(root));
    platform::XPCListener listener(kHelperLabel);
    listener.setDelegate([](platform::XPCListener&, std::shared_ptr<platform::XPCConnection> c) {
        c->setExportedInterface(tessaly::helperProtocolInterface());
        c->setExportedObject([](const std::string& selector, const platform::PlistArray& args,
                                platform::XPCReplyBlock reply) {
            if (!reply) return;
            if (selector == "getHelperVersion:") {
                reply({platform::PlistValue("1.0.0")});
                return;
            }
            if (selector != "handleEvent:eventDict:reply:" || args.size() < 2 ||
                !args[1].asDict()) {
                reply({});
                return;
            }
            platform::PlistDict result;
            for (const auto& [path, entry] : *args[1].asDict()) {
                platform::PlistDict item;
                item.set("DeleteStatus", platform::PlistValue(platform::safeRemoveItem(path).ok()
                                                                  ? std::int64_t{1}
                                                                  : std::int64_t{3}));
                if (const platform::PlistDict* keys = entry.asDict())
                    for (const auto& [key, index] : *keys)
                        if (index.isInteger()) item.set(key, index);
                result.set(path, platform::PlistValue(std::move(item)));
            }
            reply({platform::PlistValue(true), platform::PlistValue(std::int64_t{0}),
                   platform::PlistValue(std::move(result))});
        });
        c->resume();
        return true;
    });
    platform::Error error;
    ASSERT_TRUE(listener.resume(&error)) << error.localizedDescription;
    platform::RunLoop::main().setMainThread();
    platform::RunLoop::main().run();
}

// An upgrade: the earlier build's helper runs, started by another process, and nothing of
// today's is installed. The host installs its own helper, which ends the running one (found
// through its socket, whoever started it) before anything is asked; today's helper then checks
// the record, so the file put in the ticked one's place stays.
TEST_F(HelperCleanTest, AnUpgradeEndsTheOlderHelperRunningBeforeItsClean) {
    TEMPROOT_REQUIRE_ROOT();
    // Another user's file, listed itself (a folder is still the scanned one whatever it holds).
    const std::string theirs = trash + "/theirs.db";
    writeFile(theirs, std::string(1000, 't'));
    chown(theirs, testsupport::kNobodyUID, testsupport::kNogroupGID);
    const std::string older = "/Applications/Older/test_EndToEnd";
    mkdir("/Applications/Older");
    testsupport::copyOfThisProgram(host(older));
    int olderStatus = 0;
    std::atomic<bool> olderEnded{false};
    std::thread olderHelper([&] {
        olderStatus = testsupport::runDisabledTestIn(
            host(older), "OlderHelper.DISABLED_Serves",
            {std::string(kOlderHelperRoot) + "=" + root().hostRoot()}, host("/older.log"));
        olderEnded = true;
    });
    ASSERT_TRUE(eventually([&] { return exists("/var/run/xpc/" + kHelperLabel); }));

    bool replaced = false;
    testsupport::RunOptions options;
    options.watchErr = [&](const std::string& err) -> std::string {
        if (replaced || err.find("the clean starts in") == std::string::npos) return "";
        replaced = true;
        root().remove(theirs);
        writeFile(theirs, "the replacement");
        chown(theirs, testsupport::kNobodyUID, testsupport::kNogroupGID);
        return "\n";  // the clean starts now
    };
    Outcome r = testsupport::runProgram(
        {kHost, "--root", root().hostRoot(), "--user", "root", "clean", "trash", "--yes",
         "--feature", "4", "--select", "all", "--pause-before-clean", "60"},
        options);
    ASSERT_TRUE(replaced) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(read(theirs), "the replacement");
    EXPECT_NE(r.out.find(theirs + " changed since the scan"), std::string::npos) << r.out;

    // The older helper was ended by the installation, not left to serve.
    EXPECT_TRUE(eventually([&] { return olderEnded.load(); }));
    if (!olderEnded)
        for (pid_t pid : testsupport::processesRunningFrom(host("/Applications/Older")))
            ::kill(pid, SIGKILL);
    olderHelper.join();
    EXPECT_NE(olderStatus, 0);
}
