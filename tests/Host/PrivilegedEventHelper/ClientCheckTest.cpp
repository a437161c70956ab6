/*
 * Tests the check that decides who may use the privileged helper: first the property lists
 * embedded in the built helper, then the code requirement they carry against altered identities,
 * then a live service reached over XPC. The live test plays both sides with this one test binary:
 * the running, unsigned process is refused, and a signed copy of it is launched as a child that is
 * served. Parent and child pass values through files next to the copy, a ".request" list written
 * before the launch and a ".reply" list read after the exit. The service and the listener stay in
 * the parent throughout.
 */
#include "Host/PrivilegedEventHelper/ClientCheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "Host/PrivilegedEventHelper/EventHelperService.h"
#include "Host/PrivilegedEventHelper/EventProtocol.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/Launchd/RootedFiles.h"
#include "Platform/Security/CodeSigning.h"
#include "Platform/ServiceManagement/EmbeddedPlist.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCListener.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ThisProgram.h"
#include "tests/support/BuildPaths.h"

namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;

// A path of the host's build tree, not one below the temporary root, so it is read with
// readHostFile() and not through the rooted file functions.
const std::string kBuiltTool = testsupport::binaryDir() +
                               "/SampleBundle/Klarevo.app/Contents/Library/LaunchServices/" +
                               eventhelper::kDefaultServiceName;

// A file that cannot be opened gives an empty string and no error, so callers have to notice
// absent content themselves.
std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A list that is not found becomes an empty dictionary, so a lookup in it gives null and a test
// stops at its assertion instead of reading an empty optional.
PlistDict builtList(platform::EmbeddedPlistKind kind) {
    auto found = platform::embeddedPlist(readHostFile(kBuiltTool), "", kind);
    return found ? *found : PlistDict();
}

// The requirement the built helper carries.
std::string builtRequirement() {
    PlistDict info = builtList(platform::EmbeddedPlistKind::info);
    const PlistValue* clients = info.find(eventhelper::kAuthorizedClientsKey);
    // Exactly one requirement is expected. With none or with two the result is empty text, so a
    // helper that lets in a second kind of client does not pass on the strength of its first
    // entry.
    if (!clients || !clients->asArray() || clients->asArray()->size() != 1) return {};
    const std::string* text = (*clients->asArray())[0].asString();
    return text ? *text : std::string();
}

// Takes any value rather than an array, so that a test can also put a wrongly typed one under the
// key.
PlistDict infoWith(PlistValue clients) {
    PlistDict info;
    info.set(eventhelper::kAuthorizedClientsKey, std::move(clients));
    return info;
}

class ClientCheckTest : public testsupport::TempRootTest {
  protected:
    // Trusts a fresh key as the platform's root authority in this root.
    platform::CodeSigningKey trustNewKey() {
        // Only the public key goes into the anchors file. The caller needs the returned key to
        // sign with, since a signature made by another key would not lead to this anchor.
        auto key = platform::generateCodeSigningKey();
        EXPECT_TRUE(key);
        platform::CodeSigningAnchor anchor;
        anchor.publicKey = key->publicKey;
        anchor.platformRoot = true;
        writeFile(platform::kCodeSigningAnchorsPath, platform::codeSigningAnchorsPlist({anchor}));
        return *key;
    }
    // The identity the application is signed with (cmake/CodeSigning.cmake).
    static platform::CodeIdentity applicationIdentity() {
        return testsupport::applicationIdentity();
    }
};

// One name has to stand in three places: the bundle identifier, the job's label and a key of
// "MachServices". The listener and the clients below use the same constant to find each other.
TEST(BuiltHelperTest, CarriesTheListsSMJobBlessAndLaunchdRead) {
    PlistDict info = builtList(platform::EmbeddedPlistKind::info);
    ASSERT_TRUE(info.find("CFBundleIdentifier")) << kBuiltTool;
    EXPECT_EQ(*info.find("CFBundleIdentifier")->asString(), eventhelper::kDefaultServiceName);
    std::string why;
    EXPECT_TRUE(platform::CodeRequirement::parse(builtRequirement(), &why)) << why;

    PlistDict job = builtList(platform::EmbeddedPlistKind::launchd);
    ASSERT_TRUE(job.find("Label"));
    EXPECT_EQ(*job.find("Label")->asString(), eventhelper::kDefaultServiceName);
    const PlistValue* services = job.find("MachServices");
    ASSERT_TRUE(services && services->asDict());
    EXPECT_TRUE(services->asDict()->contains(eventhelper::kDefaultServiceName));
}

// The requirement is met by the application's identity only: another identifier, another team,
// a record without the certificate fields, or a key nobody trusts all fail.
TEST_F(ClientCheckTest, BuiltRequirementAcceptsOnlyTheApplication) {
    auto requirement = platform::CodeRequirement::parse(builtRequirement());
    ASSERT_TRUE(requirement);
    struct Case {
        const char* name;
        // Alters one aspect of an identity that is otherwise the application's, so a refusal can
        // be put down to that aspect.
        std::function<void(platform::CodeIdentity&)> change;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the application", [](platform::CodeIdentity&) {}, true},
        {"another identifier", [](platform::CodeIdentity& id) { id.identifier = "com.other.App"; },
         false},
        {"another team",
         [](platform::CodeIdentity& id) {
             // The team stands in two places of an identity. Both change together, so the case
             // holds whichever of them the requirement reads.
             id.teamIdentifier = "AAAAAAAAAA";
             id.subjectFields["leaf[subject.OU]"] = "AAAAAAAAAA";
         },
         false},
        {"no developer certificate",
         [](platform::CodeIdentity& id) { id.certificateFields.clear(); }, false},
        {"not from a trusted anchor", [](platform::CodeIdentity& id) { id.appleAnchor = false; },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh identity for each case, since the changes would otherwise add up from one case
        // to the next.
        platform::CodeIdentity id = applicationIdentity();
        // Set by hand because no signature is verified here, and before the change, so that the
        // last case can clear it again.
        id.appleAnchor = true;
        c.change(id);
        EXPECT_EQ(requirement->isSatisfiedBy(id), c.accepted);
    }
}

// Four lists that name no usable requirement: no key at all, an empty array, a string where the
// array belongs, and an array holding a number and an empty string. Each must refuse and also say
// why.
TEST_F(ClientCheckTest, ListsWithoutUsableRequirementsLetNobodyIn) {
    // Never resumed: it only fills the parameter, as the lists alone have to lead to the refusal.
    platform::XPCConnection unused("com.velmora.Unused");
    for (const auto& info :
         {PlistDict(), infoWith(PlistArray{}), infoWith(PlistValue("identifier \"x\"")),
          infoWith(PlistArray{PlistValue(3), PlistValue("")})}) {
        std::string why;
        EXPECT_FALSE(eventhelper::isAuthorizedClient(unused, info, &why));
        EXPECT_FALSE(why.empty());
    }
}

// The service with the real check: this test program (unsigned) is refused and the service goes
// on; a signed copy of it, running as a separate process, is served.
TEST_F(ClientCheckTest, RefusesAnUnsignedClientAndServesTheSignedApplication) {
    const platform::CodeSigningKey key = trustNewKey();
    const PlistDict info = infoWith(PlistArray{PlistValue(builtRequirement())});

    // The mutex, the condition and the log are declared before the service and the listener and so
    // are destroyed after them, which lets the log callback hold references to them.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    eventhelper::ServiceSettings settings;
    settings.clientCheck = [info](const platform::XPCConnection& c, std::string* why) {
        return eventhelper::isAuthorizedClient(c, info, why);
    };
    settings.log = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(line);
        cv.notify_all();
    };
    auto service = std::make_shared<eventhelper::EventHelperService>(settings);
    platform::XPCListener listener(eventhelper::kDefaultServiceName);
    listener.setDelegate(
        [service](platform::XPCListener&, std::shared_ptr<platform::XPCConnection> c) {
            return service->accept(c);
        });
    ASSERT_TRUE(listener.resume());

    writeFile("/Library/Caches/unsigned-target", "x");
    writeFile("/Library/Caches/signed-target", "x");
    {
        platform::XPCConnection client(eventhelper::kDefaultServiceName);
        client.setRemoteObjectInterface(eventhelper::exportedInterface());
        client.resume();
        // Either callback ends the wait, so a client that is wrongly served fails the test at once
        // instead of after the 60 seconds.
        bool replied = false, failed = false;
        client
            .remoteObjectProxyWithErrorHandler([&](const platform::Error&) {
                std::lock_guard<std::mutex> lock(m);
                failed = true;
                cv.notify_all();
            })
            ->send(eventhelper::kHandleEventSelector, {1, PlistDict()}, [&](const PlistArray&) {
                std::lock_guard<std::mutex> lock(m);
                replied = true;
                cv.notify_all();
            });
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return failed || replied; }));
        EXPECT_TRUE(failed);
        EXPECT_FALSE(replied);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("refused"), std::string::npos) << log[0];
        // Released before the connection is invalidated, because its callbacks take the same
        // mutex.
        lock.unlock();
        client.invalidate();
    }
    EXPECT_TRUE(exists("/Library/Caches/unsigned-target"));

    // The application: a copy of this program, signed as the application, asked to act as a
    // client (see ClientCheckChild below).
    const std::string app = "/Applications/Klarevo.app/Contents/MacOS/Klarevo";
    testsupport::copyOfThisProgram(host(app));
    std::string why;
    // Both halves of the check are met here: the identity satisfies the requirement, and the key
    // is the one trustNewKey() put among the anchors.
    ASSERT_TRUE(platform::signExecutable(host(app), applicationIdentity(), key, &why)) << why;
    // The child starts as a process of its own and does not know this root, so the request carries
    // the root's host path beside the logical path to delete.
    PlistDict request;
    request.set("Root", PlistValue(root().hostRoot()));
    request.set("Path", PlistValue("/Library/Caches/signed-target"));
    ASSERT_TRUE(platform::writePlistFile(app + ".request", PlistValue(request)));

    platform::Process child;
    child.setLaunchPath(app);
    // The client's part is a disabled test, so that an ordinary run passes it by. The filter picks
    // it, and the second argument is needed for it to run at all.
    child.setArguments({"--gtest_filter=ClientCheckChild.DISABLED_SendsOneDelete",
                        "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.launch());
    child.waitUntilExit();
    EXPECT_EQ(child.terminationStatus(), 0);

    // A child that skips its test also exits with 0, so the reply file is what shows that a
    // request was really made.
    auto reply = platform::readPlistFile(app + ".reply");
    ASSERT_TRUE(reply && reply->asDict()) << "the signed client wrote no reply";
    const PlistValue* item = (*reply)["/Library/Caches/signed-target"];
    ASSERT_TRUE(item && item->asDict());
    EXPECT_EQ(*(*item)["DeleteStatus"], PlistValue(1));
    EXPECT_FALSE(exists("/Library/Caches/signed-target"));
    EXPECT_TRUE(exists("/Library/Caches/unsigned-target"));
    listener.invalidate();
}

// Runs only in the signed copy started above: sends one Delete and writes the result it got.
TEST(ClientCheckChild, DISABLED_SendsOneDelete) {
    char buf[4096];
    // readlink() does not end the buffer with a NUL, so the string is built from the returned
    // length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    const std::string self(buf, static_cast<size_t>(n));
    // Read by its host path, as the file system root is known only once this list has been parsed.
    auto request = platform::parsePlist(readHostFile(self + ".request"));
    if (!request || !request->asDict()) GTEST_SKIP() << "not started as a client";
    // Comes before the scan and the connection, both of which have to work in the parent's root.
    ASSERT_TRUE(platform::setFileSystemRoot(*(*request)["Root"]->asString()));
    const std::string path = *(*request)["Path"]->asString();

    platform::XPCConnection client(eventhelper::kDefaultServiceName);
    client.setRemoteObjectInterface(eventhelper::exportedInterface());
    client.resume();
    std::mutex m;
    std::condition_variable cv;
    std::optional<PlistValue> result;
    bool done = false;
    PlistDict entry;
    entry.set("0", PlistValue(0));
    // The entry has to carry a record of the item as it is now, because a Delete without one is
    // not served.
    auto scanned = platform::scanRecordAt(path);
    ASSERT_TRUE(scanned);
    entry.set(platform::kScanRecordKey, platform::scanRecordToPlist(*scanned));
    PlistDict eventDict;
    eventDict.set(path, PlistValue(entry));
    client
        .remoteObjectProxyWithErrorHandler([&](const platform::Error&) {
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        })
        ->send(eventhelper::kHandleEventSelector, {1, PlistValue(eventDict)},
               [&](const PlistArray& args) {
                   std::lock_guard<std::mutex> lock(m);
                   // A reply holds the success flag, the code and the result. With another number
                   // of values the result stays empty and the assertion below fails, so no reply
                   // file is written.
                   if (args.size() == 3) result = args[2];
                   done = true;
                   cv.notify_all();
               });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
    }
    client.invalidate();
    ASSERT_TRUE(result && result->asDict());
    // The executable's path came from the kernel as a host path, while writePlistFile() takes a
    // logical one: "<root>/Applications/…" becomes "/Applications/…", which is where the parent
    // looks.
    ASSERT_TRUE(platform::writePlistFile(*platform::toLogicalPath(self) + ".reply", *result));
    platform::setFileSystemRoot("/");
}

}  // namespace
