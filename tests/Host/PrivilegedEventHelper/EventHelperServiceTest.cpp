/*
 * Tests the service that removes, shreds and moves items and runs maintenance tools on request.
 * Requests and results are dictionaries keyed by path. Most tests call the service directly
 * through handle(), while those about replies, refusals, connections and closing go through an XPC
 * listener in this same process. The usual course is to create an item, take its scan record,
 * change something, send the request, and then check both the answer and what is left on disk. XPC
 * callbacks and the service's log write shared values through `waiter`, whose mutex guards them.
 */
#include "Host/PrivilegedEventHelper/EventHelperService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Host/PrivilegedEventHelper/ClientCheck.h"
#include "Host/PrivilegedEventHelper/EventProtocol.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCListener.h"
#include "tests/support/ReusedInode.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"

namespace {

using testsupport::eventually;
using testsupport::Signal;

using eventhelper::EventReply;
using eventhelper::ItemStatus;
using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;

// Takes the pairs by value so that the values can be moved into the dictionary; the tests write
// nested requests and expected answers with it in one expression.
PlistDict dict(std::vector<std::pair<std::string, PlistValue>> entries) {
    PlistDict d;
    for (auto& [k, v] : entries) d.set(k, std::move(v));
    return d;
}

// Gives -1 when the key is absent or its value is no integer. No test expects -1, so an absent
// status cannot pass for an expected one.
std::int64_t integerAt(const PlistDict& d, const std::string& key) {
    const PlistValue* v = d.find(key);
    return v && v->asInteger() ? *v->asInteger() : -1;
}

// The entry of a scanned item as the application sends it: the keys, and the record of the item
// as it is now (none when it cannot be looked at).
PlistValue scannedEntry(const std::string& path,
                        std::vector<std::pair<std::string, PlistValue>> keys) {
    PlistDict d = dict(std::move(keys));
    // Called before a test makes its change, this fixes the item as the scan saw it. Called
    // afterwards, it would record the replacement and hide the change.
    if (auto record = platform::scanRecordAt(path))
        d.set(platform::kScanRecordKey, platform::scanRecordToPlist(*record));
    return d;
}

// An answer that is absent or no dictionary gives a shared empty one, so the checks on it fail
// with a plain mismatch and nothing null is read. The reference otherwise points into the reply,
// which has to outlive it.
const PlistDict& itemFor(const EventReply& r, const std::string& key) {
    static const PlistDict none;
    if (!r.result) return none;
    const PlistValue* v = r.result->find(key);
    return v && v->asDict() ? *v->asDict() : none;
}

// Holds what the tests share: a service with short deadlines that admits any client, a way to call
// it directly, and a listener with its clients for the tests over the wire.
class EventHelperServiceTest : public testsupport::TempRootTest {
  protected:
    const std::string caches = "/Users/alice/Library/Caches";
    const std::string docs = "/Users/alice/Documents";

    eventhelper::ServiceSettings settings() {
        eventhelper::ServiceSettings s;
        // This test process is not signed as the application, so the real check would turn its
        // connections away.
        s.clientCheck = [](const platform::XPCConnection&, std::string*) { return true; };
        // Ample for a script that exits at once, short for one that never does.
        s.toolDeadline = std::chrono::seconds(2);
        // The service may log from another thread than the test's, so a line is added under the
        // waiter's mutex; tests take that mutex to read them.
        s.log = [this](const std::string& line) {
            waiter.update([&] { logLines.push_back(line); });
        };
        return s;
    }
    // Builds a new service for each request, so nothing one request leaves in a service can
    // influence the next. A test that needs such memory uses listen() and one connection instead.
    EventReply handle(eventhelper::EventID event, const PlistDict& request) {
        eventhelper::EventHelperService service(settings());
        return service.handleEvent(static_cast<std::int64_t>(event), request);
    }

    // A listener in this process serving `service` under the helper's name.
    void listen(std::shared_ptr<eventhelper::EventHelperService> service) {
        service_ = std::move(service);
        // A test may call this twice. The assignment destroys the previous listener before
        // resume() is called on the new one under the same name.
        listener_ = std::make_unique<platform::XPCListener>(eventhelper::kDefaultServiceName);
        // The delegate keeps its own reference to the service, so it does not depend on the
        // member, which a later call replaces.
        auto s = service_;
        listener_->setDelegate(
            [s](platform::XPCListener&, std::shared_ptr<platform::XPCConnection> c) {
                return s->accept(c);
            });
        platform::Error error;
        ASSERT_TRUE(listener_->resume(&error)) << error.localizedDescription;
    }
    std::shared_ptr<platform::XPCConnection> connect() {
        auto c = std::make_shared<platform::XPCConnection>(eventhelper::kDefaultServiceName);
        c->setRemoteObjectInterface(eventhelper::exportedInterface());
        c->resume();
        // Kept so that a connection outlives the test's own pointer to it and TearDown() can end
        // it, also when an assertion has left the test early.
        clients_.push_back(c);
        return c;
    }
    // Clients go first, then the listener, and the base class comes last, so that the connections
    // have ended before the root they work in is torn down. A test may already have invalidated a
    // client itself.
    void TearDown() override {
        for (auto& c : clients_) c->invalidate();
        if (listener_) listener_->invalidate();
        listener_.reset();
        TempRootTest::TearDown();
    }

    // Declared before the service and the listener, and so destroyed after them: the service's log
    // callback reaches both of these members through `this`.
    Signal waiter;
    std::vector<std::string> logLines;

  private:
    std::shared_ptr<eventhelper::EventHelperService> service_;
    std::unique_ptr<platform::XPCListener> listener_;
    std::vector<std::shared_ptr<platform::XPCConnection>> clients_;
};

// One request of four entries, of which two succeed and two fail. A failure does not stop the
// others, and each path gets its own answer.
TEST_F(EventHelperServiceTest, DeleteEchoesEachPathsIndexKeys) {
    writeFile(caches + "/a.cache", "a");
    writeFile(caches + "/folder/b", "b");
    writeFile(docs + "/kept", "k");
    mkdir(caches + "/gone");
    root().remove(caches + "/gone");
    // The link stands in the caches folder and points to the documents, so "linked/kept" names the
    // user's file by way of a link.
    symlink(caches + "/linked", docs);

    // The record is that of the real file, so it would match if the link were followed. The link
    // in the path is what has to lead to the refusal.
    PlistValue linkedEntry = scannedEntry(docs + "/kept", {{"0", 5}});
    const PlistDict request = dict({
        // Two entries of the sender's table share one path.
        {caches + "/a.cache", scannedEntry(caches + "/a.cache", {{"0", 4}, {"1", 7}})},
        {caches + "/folder",
         scannedEntry(caches + "/folder", {{"0", 3}, {"not-an-index", 9}, {"2", "text"}})},
        {caches + "/linked/kept", linkedEntry},
        {caches + "/odd", PlistValue("not a dictionary")},
    });
    EventReply r = handle(eventhelper::EventID::Delete, request);

    EXPECT_FALSE(r.ok);
    // ELOOP belongs to the entry reached through the link. The malformed entry failed too, but the
    // reply has a single code for the whole request.
    EXPECT_EQ(r.code, ELOOP);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->size(), request.size());

    const PlistDict& shared = itemFor(r, caches + "/a.cache");
    // Compared as a whole dictionary, which also shows that the scan record is not sent back and
    // that a success carries no "DeleteDesc". Both index keys of the shared path return with their
    // numbers, 4 and 7.
    EXPECT_EQ(shared, dict({{"DeleteStatus", 1}, {"0", 4}, {"1", 7}}));
    // Only decimal keys with numbers are index keys.
    EXPECT_EQ(itemFor(r, caches + "/folder"), dict({{"DeleteStatus", 1}, {"0", 3}}));

    const PlistDict& linked = itemFor(r, caches + "/linked/kept");
    // Status 3 is a Delete that failed. The index key comes back on a failure as well, so the
    // sender can find its row.
    EXPECT_EQ(integerAt(linked, "DeleteStatus"), 3);
    EXPECT_EQ(integerAt(linked, "0"), 5);
    ASSERT_TRUE(linked.find("DeleteDesc") && linked.find("DeleteDesc")->asString());
    EXPECT_FALSE(linked.find("DeleteDesc")->asString()->empty());

    const PlistDict& odd = itemFor(r, caches + "/odd");
    EXPECT_EQ(integerAt(odd, "DeleteStatus"), 3);
    EXPECT_TRUE(odd.find("DeleteDesc"));

    EXPECT_FALSE(exists(caches + "/a.cache"));
    EXPECT_FALSE(exists(caches + "/folder"));
    EXPECT_EQ(read(docs + "/kept"), "k");
    // The link itself was not the item asked for, so it stays as well as the file behind it.
    EXPECT_TRUE(exists(caches + "/linked"));
}

// The plain success: flag true, code 0, and an index number of 0 that is echoed like any other.
TEST_F(EventHelperServiceTest, DeleteOfEverythingSucceedsWithCodeZero) {
    writeFile(caches + "/a", "a");
    EventReply r = handle(eventhelper::EventID::Delete,
                          dict({{caches + "/a", scannedEntry(caches + "/a", {{"0", 0}})}}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(itemFor(r, caches + "/a"), dict({{"DeleteStatus", 1}, {"0", 0}}));
}

// An entry holding the scan's record is removed only while the item at its path is still the
// one recorded; what stands there instead is kept. An entry without one is not served at all.
TEST_F(EventHelperServiceTest, DeleteWithTheScansRecordRemovesOnlyThatItem) {
    // One of the cases gives the file to another user, which takes root.
    TEMPROOT_REQUIRE_ROOT();
    const std::string item = caches + "/junk.bin";
    struct Case {
        const char* name;
        std::function<void()> change;  // between the scan and the request
        int record;                    // 0: none, 1: the scan's, 2: malformed
        std::int64_t status;
        std::string desc;  // the end of "DeleteDesc"; "" when removed
        std::string keptFile;
    };
    const std::vector<Case> cases = {
        {"still the scanned file", [] {}, 1, 1, "", ""},
        {"another file in its place",
         [&] {
             root().remove(item);
             writeFile(item, "the user's");
         },
         1, 3, item + " changed since the scan", item},
        {"the user's folder moved into its place",
         [&] {
             root().remove(item);
             writeFile(docs + "/Project/plan.txt", "plan");
             ::rename(host(docs + "/Project").c_str(), host(item).c_str());
         },
         1, 3, item + " changed since the scan", item + "/plan.txt"},
        {"edited in place, its time put back",
         [&] {
             // "edited!" has the seven bytes of "scanned", and the next line puts the modification
             // time back. Size and time therefore match the record, and the change has to be
             // noticed by something else.
             writeFile(item, "edited!");
             setMtime(item, platform::Date(1700000000));
         },
         1, 3, item + " changed since the scan", item},
        {"given to another user", [&] { chown(item, testsupport::kNobodyUID); }, 1, 3,
         item + " changed since the scan", item},
        {"gone", [&] { root().remove(item); }, 1, 3, item + " is gone", ""},
        {"a record that cannot be read", [] {}, 2, 3, "malformed scan record: " + item, item},
        {"no record", [] {}, 0, 3, item + " has no record of the scan", item},
        {"no record, gone", [&] { root().remove(item); }, 0, 3, item + " has no record of the scan",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root().remove(item);
        writeFile(item, "scanned");
        // A fixed time, so that the edited case can restore exactly the value the record holds.
        setMtime(item, platform::Date(1700000000));
        // Taken before c.change() and kept, so that the request describes the item of the scan and
        // not what has replaced it.
        auto scanned = platform::scanRecordAt(item);
        ASSERT_TRUE(scanned);
        c.change();
        PlistDict entry = dict({{"0", 0}});
        // A record of 0 adds nothing, which leaves an entry of index keys alone.
        if (c.record == 1)
            entry.set(platform::kScanRecordKey, platform::scanRecordToPlist(*scanned));
        if (c.record == 2) entry.set(platform::kScanRecordKey, PlistValue("not a record"));
        EventReply r = handle(eventhelper::EventID::Delete, dict({{item, entry}}));
        const PlistDict& answer = itemFor(r, item);
        EXPECT_EQ(integerAt(answer, "DeleteStatus"), c.status);
        EXPECT_EQ(integerAt(answer, "0"), 0);
        // The record is input for the helper and not an index key, so it must not appear in the
        // answer, whether the item went or stayed.
        EXPECT_EQ(answer.find(platform::kScanRecordKey), nullptr);
        const PlistValue* desc = answer.find("DeleteDesc");
        EXPECT_EQ(desc && desc->asString() ? *desc->asString() : "", c.desc);
        if (!c.keptFile.empty()) {
            EXPECT_TRUE(exists(c.keptFile));
        }
        if (c.status == 1) {
            EXPECT_FALSE(exists(item));
        }
    }

    // A folder is still the scanned folder while things come and go inside it.
    const std::string folder = caches + "/com.app";
    writeFile(folder + "/old", "o");
    auto scanned = platform::scanRecordAt(folder);
    ASSERT_TRUE(scanned);
    // A new entry changes the folder's own modification time. The folder still has to match its
    // record, so a folder cannot be held to that time as a file is.
    writeFile(folder + "/new", "n");
    EventReply r = handle(
        eventhelper::EventID::Delete,
        dict(
            {{folder, dict({{"0", 0},
                            {platform::kScanRecordKey, platform::scanRecordToPlist(*scanned)}})}}));
    EXPECT_EQ(integerAt(itemFor(r, folder), "DeleteStatus"), 1);
    EXPECT_FALSE(exists(folder));
}

// A folder sent with the listing the scan read of it goes entry by entry: each entry only while
// it is still its item, each folder only while empty, and nothing at all when what lies in it
// now differs from the listing.
TEST_F(EventHelperServiceTest, AListedFolderGoesEntryByEntryOnlyWhileItHoldsTheListing) {
    // The folder lies among the user's documents and is sent with two things: its own record, and
    // a listing of what the scan read in it. The cases change what lies inside after both were
    // taken.
    TEMPROOT_REQUIRE_ROOT();
    const std::string folder = docs + "/Copy 2";
    struct Case {
        const char* name;
        std::function<void()> change;  // after the scan read the folder
        std::string desc;              // "" when it went
        std::string kept;              // what must still be there
    };
    const std::vector<Case> cases = {
        {"as the scan read it", [] {}, "", ""},
        {"a file saved into a folder inside it",
         [&] { writeFile(folder + "/sub/new.txt", "saved since"); },
         folder + " changed since the scan", folder + "/sub/new.txt"},
        {"an empty folder made in it", [&] { mkdir(folder + "/empty"); },
         folder + " changed since the scan", folder + "/x"},
        {"a listed file edited", [&] { writeFile(folder + "/sub/y", "edited"); },
         folder + " changed since the scan", folder + "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root().remove(folder);
        writeFile(folder + "/x", "x");
        writeFile(folder + "/sub/y", "y");
        // Record and listing are read together before the change, as the scan would have done. The
        // record alone would still match afterwards, as the test above shows for a new file, so
        // the listing has to give the change away.
        auto scanned = platform::scanRecordAt(folder);
        auto listing = platform::listFolderTree(folder);
        ASSERT_TRUE(scanned && listing);
        c.change();
        PlistDict entry =
            dict({{"0", 0},
                  {platform::kScanRecordKey, platform::scanRecordToPlist(*scanned)},
                  {platform::kFolderListingKey, platform::folderListingToPlist(*listing)}});
        EventReply r = handle(eventhelper::EventID::Delete, dict({{folder, entry}}));
        const PlistDict& answer = itemFor(r, folder);
        const PlistValue* desc = answer.find("DeleteDesc");
        EXPECT_EQ(desc && desc->asString() ? *desc->asString() : "", c.desc);
        // The folder is gone exactly when no reason was given, so a partial removal that reports
        // success fails here.
        EXPECT_EQ(exists(folder), !c.desc.empty());
        // In two of the cases this is "x", which nobody touched: a difference in one entry keeps
        // the whole folder, not just the entry that changed.
        if (!c.kept.empty()) {
            EXPECT_TRUE(exists(c.kept));
        }
    }

    // A listing that names anything outside the folder is no listing: nothing is touched.
    writeFile(folder + "/x", "x");
    auto scanned = platform::scanRecordAt(folder);
    ASSERT_TRUE(scanned);
    // In turn a step up, an absolute path, an empty component, an empty name and the folder
    // itself. None of them is a plain relative path to something inside.
    for (const std::string name : {"../x", "/x", "a//b", "", "."}) {
        SCOPED_TRACE(name);
        // The record used here is a real one of the folder, which leaves the name in the listing
        // as the thing at fault.
        PlistArray forged = {
            PlistValue(dict({{"Name", PlistValue(name)},
                             {platform::kScanRecordKey, platform::scanRecordToPlist(*scanned)}}))};
        EventReply r = handle(
            eventhelper::EventID::Delete,
            dict({{folder, dict({{"0", 0},
                                 {platform::kScanRecordKey, platform::scanRecordToPlist(*scanned)},
                                 {platform::kFolderListingKey, PlistValue(forged)}})}}));
        // EINVAL marks the request as malformed, where a folder that had merely changed would be
        // reported as changed since the scan.
        EXPECT_EQ(r.code, EINVAL);
        EXPECT_TRUE(exists(folder + "/x"));
    }
}

// One clean comes in several Deletes on one connection: a later name of a file whose other name
// an earlier Delete removed still matches the scan's record, since the change is the helper's
// own; a change by anyone else is still refused.
TEST_F(EventHelperServiceTest, TheDeletesOfOneConnectionKnowTheirOwnHardLinkChanges) {
    TEMPROOT_REQUIRE_ROOT();
    // One service and one client serve the whole test, unlike handle(), because what an earlier
    // Delete did has to be known to the later ones.
    listen(std::make_shared<eventhelper::EventHelperService>(settings()));
    auto client = connect();
    auto proxy = client->remoteObjectProxyWithErrorHandler([](const platform::Error&) {});
    // Sends one Delete and waits for its answer, so the three requests run one after the other.
    // Returns the reason of a failure, or empty text when none was given.
    auto send = [&](const std::string& path, const platform::ScanRecord& record) {
        std::optional<PlistArray> answer;
        proxy->send(eventhelper::kHandleEventSelector,
                    {PlistValue(platform::Int64(1)),
                     PlistValue(dict({{path, dict({{"0", 0},
                                                   {platform::kScanRecordKey,
                                                    platform::scanRecordToPlist(record)}})}}))},
                    [&](const PlistArray& args) { waiter.update([&] { answer = args; }); });
        // An ASSERT cannot stand in a lambda that returns a value, so a timeout is noted here and
        // the checks on `answer` below cope with its being empty.
        EXPECT_TRUE(waiter.waitFor([&] { return answer.has_value(); }));
        std::lock_guard<std::mutex> lock(waiter.mutex());
        const PlistDict* result = answer && answer->size() == 3 ? (*answer)[2].asDict() : nullptr;
        const PlistValue* item = result ? result->find(path) : nullptr;
        const PlistValue* desc =
            item && item->asDict() ? item->asDict()->find("DeleteDesc") : nullptr;
        return desc && desc->asString() ? *desc->asString() : std::string();
    };
    const std::string a = caches + "/a.bin", b = caches + "/b.bin", c = caches + "/c.bin";
    writeFile(a, "one file, three names");
    ASSERT_EQ(::link(host(a).c_str(), host(b).c_str()), 0);
    ASSERT_EQ(::link(host(a).c_str(), host(c).c_str()), 0);
    // All three records are taken while the file has three links. Removing the first name leaves
    // two and gives the file a new change time, so the records of b and c no longer describe it as
    // it stands. Knowing its own removal, the helper can still accept b.
    auto ra = platform::scanRecordAt(a), rb = platform::scanRecordAt(b),
         rc = platform::scanRecordAt(c);
    ASSERT_TRUE(ra && rb && rc);
    EXPECT_EQ(send(a, *ra), "");
    EXPECT_EQ(send(b, *rb), "");
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    // Someone else changes the file between two parts: its time is no longer the helper's.
    ASSERT_EQ(::chmod(host(c).c_str(), 0600), 0);
    EXPECT_EQ(send(c, *rc), c + " changed since the scan");
    EXPECT_TRUE(exists(c));
}

// A scan saw a cache folder; before the helper acted, the folder was swapped for a link to the
// user's documents, which hold items of the same names.
TEST_F(EventHelperServiceTest, ParentSwappedForALinkAfterTheScanRemovesNothingOutside) {
    // Guards against a swap between scan and request. The same names exist on both sides, so a
    // path that is resolved through the link would find items to remove in the documents.
    TEMPROOT_REQUIRE_ROOT();
    const std::string scanned = caches + "/com.app";
    for (const char* name : {"/a.db", "/b.db", "/sub/c.db"}) writeFile(scanned + name, "cache");
    root().chown(scanned, testsupport::kNobodyUID);
    for (const char* name : {"/a.db", "/b.db", "/sub/c.db"}) writeFile(docs + name, "mine");

    // The records are taken from the real cache items, before the folder makes way for the link.
    PlistValue a = scannedEntry(scanned + "/a.db", {{"0", 0}});
    PlistValue b = scannedEntry(scanned + "/b.db", {{"0", 1}});
    PlistValue sub = scannedEntry(scanned + "/sub", {{"0", 2}});
    root().remove(scanned);
    symlink(scanned, docs);

    EventReply r =
        handle(eventhelper::EventID::Delete,
               dict({{scanned + "/a.db", a}, {scanned + "/b.db", b}, {scanned + "/sub", sub}}));
    EXPECT_FALSE(r.ok);
    for (const char* name : {"/a.db", "/b.db", "/sub"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(integerAt(itemFor(r, scanned + name), "DeleteStatus"), 3);
    }
    // The contents are compared and not just the names. "/sub" was asked for as a folder, so the
    // file inside it is the one to look at.
    for (const char* name : {"/a.db", "/b.db", "/sub/c.db"}) EXPECT_EQ(read(docs + name), "mine");

    // Shred and Clean take the same way to the item.
    r = handle(eventhelper::EventID::Shred, dict({{scanned + "/a.db", PlistDict()}}));
    // A Shred entry is an empty dictionary without a scan record, so here the path alone has to
    // keep the helper out of the documents.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(integerAt(itemFor(r, scanned + "/a.db"), "DeleteStatus"), 3);
    // Operation 3 is the Clean. The paths stand in the same dictionary as "OperationValue", each
    // with its entry.
    r = handle(eventhelper::EventID::Maintenance,
               dict({{"OperationValue", 3}, {scanned + "/b.db", b}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(integerAt(itemFor(r, scanned + "/b.db"), "DeleteStatus"), 3);
    for (const char* name : {"/a.db", "/b.db", "/sub/c.db"}) EXPECT_EQ(read(docs + name), "mine");
}

// Unlike a Delete, a Shred repeats the path under "Path" and gives a "DeleteDesc" even on success,
// where it is empty.
TEST_F(EventHelperServiceTest, ShredRepliesPerPathWithTheRequestKeyUnderPath) {
    writeFile(caches + "/one", "secret");
    writeFile(caches + "/two", "secret");
    EventReply r = handle(eventhelper::EventID::Shred,
                          dict({{caches + "/one", PlistDict()}, {caches + "/two", PlistDict()}}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(itemFor(r, caches + "/one"),
              dict({{"DeleteStatus", 1}, {"Path", caches + "/one"}, {"DeleteDesc", ""}}));
    EXPECT_FALSE(exists(caches + "/one"));
    EXPECT_FALSE(exists(caches + "/two"));

    writeFile(caches + "/shared", "secret");
    writeFile(docs + "/other-name-source", "x");
    // A second name for a file in the documents. Shredding overwrites the data, which both names
    // share, so going by this name would destroy the user's file under the other one.
    ASSERT_EQ(::link(host(docs + "/other-name-source").c_str(), host(caches + "/hardlink").c_str()),
              0);
    r = handle(eventhelper::EventID::Shred, dict({{caches + "/shared", PlistDict()},
                                                  {caches + "/hardlink", PlistDict()},
                                                  {caches + "/missing", PlistDict()}}));
    EXPECT_FALSE(r.ok);
    // The reply as a whole has failed, yet the ordinary file of the same request was shredded:
    // each path is judged by itself.
    EXPECT_EQ(integerAt(itemFor(r, caches + "/shared"), "DeleteStatus"), 1);
    const PlistDict& refused = itemFor(r, caches + "/hardlink");
    // Status 5 is the refusal of a file with another name. The path that does not exist gets 3, so
    // the two can be told apart.
    EXPECT_EQ(integerAt(refused, "DeleteStatus"), 5);
    EXPECT_EQ(*refused.find("Path")->asString(), caches + "/hardlink");
    EXPECT_FALSE(refused.find("DeleteDesc")->asString()->empty());
    EXPECT_EQ(integerAt(itemFor(r, caches + "/missing"), "DeleteStatus"), 3);
    EXPECT_EQ(read(docs + "/other-name-source"), "x");
}

// A failure names its tool and what it did, under "Reason"; a request may shorten the deadline
// of the service's tools, never lengthen it.
TEST_F(EventHelperServiceTest, MaintenanceToolsRunByAbsolutePathAndFailuresCarryTheirStatus) {
    // Each case sets up the tools as small scripts in the root and states the reply they lead to.
    // A tool that is not listed does not exist for that case.
    struct Case {
        const char* name;
        int operation;
        std::vector<std::pair<const char*, const char*>> tools;  // logical path, script
        bool ok;
        std::int64_t code;
        std::string reason;        // "" on a success: no result
        std::int64_t askedMs = 0;  // the request's "ToolDeadline"; 0: none
    };
    const std::vector<Case> cases = {
        {"DNS flushed",
         1,
         {{"/usr/bin/dscacheutil", "exit 0"}, {"/usr/bin/killall", "exit 0"}},
         true,
         0,
         ""},
        {"second DNS tool fails",
         1,
         {{"/usr/bin/dscacheutil", "exit 0"}, {"/usr/bin/killall", "exit 5"}},
         false,
         5,
         "killall failed with status 5"},
        {"DNS tool missing",
         1,
         {{"/usr/bin/killall", "exit 0"}},
         false,
         127,
         "dscacheutil could not be started"},
        {"index rebuilt", 2, {{"/usr/bin/mdutil", "exit 0"}}, true, 0, ""},
        {"index tool missing", 2, {}, false, 127, "mdutil could not be started"},
        {"index tool never answers",
         2,
         {{"/usr/bin/mdutil", "exec sleep 600"}},
         false,
         ETIMEDOUT,
         "mdutil did not answer within 2 s"},
        {"the request's shorter deadline",
         1,
         {{"/usr/bin/dscacheutil", "exec sleep 600"}},
         false,
         ETIMEDOUT,
         "dscacheutil did not answer within 0.3 s",
         300},
        {"a longer one is not taken",
         2,
         {{"/usr/bin/mdutil", "exec sleep 600"}},
         false,
         ETIMEDOUT,
         "mdutil did not answer within 2 s",
         600000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The root lives as long as the test, so scripts of the case before are removed first.
        // Otherwise a tool that should be absent would still be found.
        for (const char* tool : {"/usr/bin/dscacheutil", "/usr/bin/killall", "/usr/bin/mdutil"})
            if (exists(tool)) root().remove(tool);
        for (auto [path, script] : c.tools) writeTool(path, script);
        PlistDict request = dict({{"OperationValue", c.operation}});
        // The shorter of the two limits counts. Against the service's 2 s, a request for 300 ms
        // ends the tool after 0.3 s, and one for 600000 ms still ends it after 2 s.
        if (c.askedMs) request.set("ToolDeadline", PlistValue(c.askedMs));
        EventReply r = handle(eventhelper::EventID::Maintenance, request);
        EXPECT_EQ(r.ok, c.ok);
        // The code is the tool's own exit status, such as 5, or 127 when it could not be started,
        // the number a shell uses for that, or ETIMEDOUT when it ran past the deadline.
        EXPECT_EQ(r.code, c.code);
        if (c.reason.empty()) {
            EXPECT_FALSE(r.result);
        } else {
            ASSERT_TRUE(r.result);
            const PlistValue* reason = r.result->find("Reason");
            ASSERT_TRUE(reason && reason->asString());
            // The first tool to fail is the one named. In the case of the shorter deadline killall
            // does not exist either, yet the reason speaks of dscacheutil.
            EXPECT_EQ(*reason->asString(), c.reason);
        }
    }
    // Beyond the reply, a timeout is also written to the service's log, under the tool's full
    // path. The mutex is needed because the log callback fills the lines.
    std::lock_guard<std::mutex> lock(waiter.mutex());
    EXPECT_NE(
        std::find(logLines.begin(), logLines.end(), "/usr/bin/mdutil did not answer within 2 s"),
        logLines.end());
}

// The scripts write down their names and arguments, so the test sees the exact command lines the
// service builds.
TEST_F(EventHelperServiceTest, MaintenanceToolsGetFixedArguments) {
    // A host path, because the scripts are run by a real shell that knows nothing of the logical
    // root. The test reads the same file back by its logical name.
    const std::string calls = host("/calls");
    writeTool("/usr/bin/dscacheutil", "echo dscacheutil \"$@\" >> '" + calls + "'\n");
    writeTool("/usr/bin/killall", "echo killall \"$@\" >> '" + calls + "'\n");
    writeTool("/usr/bin/mdutil", "echo mdutil \"$@\" >> '" + calls + "'\n");
    EXPECT_TRUE(handle(eventhelper::EventID::Maintenance, dict({{"OperationValue", 1}})).ok);
    EXPECT_TRUE(handle(eventhelper::EventID::Maintenance, dict({{"OperationValue", 2}})).ok);
    // The order matters as well: the resolver cache is flushed before mDNSResponder gets its
    // hangup signal, and both belong to operation 1. Operation 2 adds the last line, which has the
    // index of "/" erased and built again.
    EXPECT_EQ(read("/calls"), "dscacheutil -flushcache\nkillall -HUP mDNSResponder\nmdutil -E /\n");
}

// Unlike a Delete, Clean and Move leave out the paths that went as asked. An entry in the result
// means a failure or, for a Move, a name other than the one requested.
TEST_F(EventHelperServiceTest, CleanAndMoveReportOnlyFailuresKeyedBySourcePath) {
    const std::string on = "/Library/Internet Plug-Ins", off = on + " Disabled";
    writeFile(on + "/a.plugin", "a");
    writeFile(on + "/b.plugin", "b");
    writeFile(on + "/X.plugin/x", "x");
    writeFile(on + "/Y.plugin/y", "y");
    // Takes the name Y.plugin is to move to. It is a file while the plug-in is a folder, so its
    // contents show afterwards whether it was left alone.
    writeFile(off + "/Y.plugin", "taken");

    EventReply r = handle(eventhelper::EventID::Maintenance,
                          dict({{"OperationValue", 3},
                                {on + "/a.plugin", scannedEntry(on + "/a.plugin", {})},
                                {on + "/b.plugin", scannedEntry(on + "/b.plugin", {})}}));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, 0);
    // The result is there but empty, which is how a complete success looks for a Clean. The DNS
    // and index operations give no result at all.
    EXPECT_TRUE(r.result && r.result->empty());
    EXPECT_FALSE(exists(on + "/a.plugin"));

    // A taken name is never replaced: the helper takes the next free one and says which.
    r = handle(
        eventhelper::EventID::Maintenance,
        dict({{"OperationValue", 4},
              {on + "/X.plugin", scannedEntry(on + "/X.plugin", {{"ToPath", off + "/X.plugin"}})},
              {on + "/Y.plugin", scannedEntry(on + "/Y.plugin", {{"ToPath", off + "/Y.plugin"}})},
              {on + "/Z.plugin", PlistDict()}}));
    EXPECT_FALSE(r.ok);
    // Comes from Z.plugin, whose entry has no "ToPath". The two complete entries were still moved.
    EXPECT_EQ(r.code, EINVAL);
    ASSERT_TRUE(r.result);
    // Three entries went in and two are reported: Z.plugin failed and Y.plugin got another name.
    // X.plugin went where it was asked to and is left out.
    EXPECT_EQ(r.result->size(), 2u);
    // Status 6 is a failed Move, where a failed Clean has 3.
    EXPECT_EQ(integerAt(itemFor(r, on + "/Z.plugin"), "DeleteStatus"), 6);
    ASSERT_TRUE(itemFor(r, on + "/Z.plugin").find("DeleteDesc"));
    const PlistValue* movedTo = itemFor(r, on + "/Y.plugin").find("ToPath");
    ASSERT_TRUE(movedTo && movedTo->asString());
    // The free name is made by putting "0" in front, so "Y.plugin" becomes "0Y.plugin" in the same
    // folder and keeps its extension.
    EXPECT_EQ(*movedTo->asString(), off + "/0Y.plugin");
    EXPECT_FALSE(itemFor(r, on + "/Y.plugin").find("DeleteStatus")) << "not a failure";
    EXPECT_EQ(read(off + "/X.plugin/x"), "x");
    EXPECT_EQ(read(off + "/Y.plugin"), "taken");
    EXPECT_EQ(read(off + "/0Y.plugin/y"), "y");
}

// A plug-in of a Clean is a scanned item: it goes only with its record and while it is still
// the item recorded.
TEST_F(EventHelperServiceTest, PluginCleanRemovesOnlyTheScannedPlugin) {
    // The reasons given are those of a Delete, so the same words tell the user that an item
    // changed or came without a record.
    const std::string plugin = "/Library/Internet Plug-Ins/Old.plugin";
    struct Case {
        const char* name;
        bool record;
        std::function<void()> change;  // between the scan and the request
        std::string desc;              // "" when removed
    };
    const std::vector<Case> cases = {
        {"still the scanned plug-in", true, [] {}, ""},
        {"another folder in its place", true,
         [&] {
             // Made while the old plug-in still exists, so the two folders cannot have the same
             // inode. The case after this one covers a reused inode.
             writeFile(docs + "/New.plugin/mine", "mine");
             root().remove(plugin);
             ::rename(host(docs + "/New.plugin").c_str(), host(plugin).c_str());
         },
         plugin + " changed since the scan"},
        // Removed and made again, on its inode where the file system gives it back: the birth
        // time tells the new folder from the scanned one.
        {"a new folder on its inode", true,
         [&] {
             testsupport::remakeOnItsInode(root(), plugin);
             writeFile(plugin + "/x", "the user's new file");
         },
         plugin + " changed since the scan"},
        {"no record", false, [] {}, plugin + " has no record of the scan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (exists(plugin)) root().remove(plugin);
        writeFile(plugin + "/x", "x");
        // Where the file system keeps no birth times the case has nothing to tell the two folders
        // apart by, so it is passed over and the others still run.
        if (!testsupport::keepsBirthTimes(root()) &&
            std::string(c.name) == "a new folder on its inode")
            continue;
        // Built before the change, so the record is that of the old plug-in. The case without a
        // record sends an empty entry.
        PlistValue entry = c.record ? scannedEntry(plugin, {}) : PlistValue(PlistDict());
        c.change();
        EventReply r = handle(eventhelper::EventID::Maintenance,
                              dict({{"OperationValue", 3}, {plugin, entry}}));
        EXPECT_EQ(r.ok, c.desc.empty());
        const PlistValue* desc = itemFor(r, plugin).find("DeleteDesc");
        EXPECT_EQ(desc && desc->asString() ? *desc->asString() : "", c.desc);
        // The plug-in's path is occupied afterwards exactly when a reason was given. In the
        // changed cases what stands there is the replacement.
        EXPECT_EQ(exists(plugin), !c.desc.empty());
    }
}

// A Move of a scanned plug-in carries its record beside "ToPath" and moves only while the item
// is still that one; the path the user switched says so and is moved as it is. An entry with
// neither is a scanned plug-in whose record went missing: nothing moves.
TEST_F(EventHelperServiceTest, PluginMoveWithTheScansRecordMovesOnlyThatItem) {
    const std::string on = "/Library/Internet Plug-Ins", off = on + " Disabled";
    // Source and target share their last component and lie in the enabled and the disabled folder
    // of the same kind, the only sort of move these cases ask for.
    const std::string plugin = on + "/Old.plugin", moved = off + "/Old.plugin";
    struct Case {
        const char* name;
        // A function and not a value, because the record has to be taken in each round, after the
        // plug-in was made again. Built with the table, it would describe an item that does not
        // exist yet.
        std::function<PlistValue()> entry;  // taken at the scan
        std::function<void()> change;       // between the scan and the request
        std::string desc;                   // "" when moved
    };
    const auto scanned = [&] { return scannedEntry(plugin, {{"ToPath", moved}}); };
    const std::vector<Case> cases = {
        {"still the scanned plug-in", scanned, [] {}, ""},
        {"the path the user switched",
         [&] {
             return PlistValue(dict({{"ToPath", moved}, {platform::kNamedByUserKey, true}}));
         },
         [&] { writeFile(plugin + "/x", "another"); }, ""},
        {"neither a record nor the user's path",
         [&] {
             // Differs from the case above only by the missing mark. The target is valid, so the
             // refusal comes from having nothing that says which item is meant.
             return PlistValue(dict({{"ToPath", moved}}));
         },
         [] {}, plugin + " has no record of the scan"},
        {"a record and the user's mark",
         [&] {
             // A record says "only this item" and the mark says "whatever is there now". The two
             // contradict each other, so the entry is refused as malformed although the item is
             // unchanged.
             return scannedEntry(plugin, {{"ToPath", moved}, {platform::kNamedByUserKey, true}});
         },
         [] {}, "malformed request entry: " + plugin},
        {"another folder in its place", scanned,
         [&] {
             writeFile(docs + "/Other.plugin/x", "another");
             root().remove(plugin);
             ::rename(host(docs + "/Other.plugin").c_str(), host(plugin).c_str());
         },
         plugin + " changed since the scan"},
        {"a new folder on its inode", scanned,
         [&] {
             testsupport::remakeOnItsInode(root(), plugin);
             writeFile(plugin + "/x", "the user's new file");
         },
         plugin + " changed since the scan"},
        {"a record that cannot be read",
         [&] {
             return PlistValue(dict({{"ToPath", moved}, {platform::kScanRecordKey, "x"}}));
         },
         [] {}, "malformed scan record: " + plugin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A successful move leaves the plug-in at its target and a refused one at its source, so
        // both places are cleared before the next case.
        for (const std::string& p : {plugin, moved})
            if (exists(p)) root().remove(p);
        writeFile(plugin + "/x", "x");
        // The folder for disabled plug-ins exists in all the cases, so no outcome depends on
        // whether it has to be made first.
        mkdir(off);
        if (!testsupport::keepsBirthTimes(root()) &&
            std::string(c.name) == "a new folder on its inode")
            continue;
        PlistValue entry = c.entry();
        c.change();
        EventReply r = handle(eventhelper::EventID::Maintenance,
                              dict({{"OperationValue", 4}, {plugin, entry}}));
        EXPECT_EQ(r.ok, c.desc.empty());
        const PlistValue* desc = itemFor(r, plugin).find("DeleteDesc");
        EXPECT_EQ(desc && desc->asString() ? *desc->asString() : "", c.desc);
        // Together with the check below, this shows that a refused plug-in stays in its old place
        // with its file and does not turn up at the target.
        EXPECT_EQ(exists(moved), c.desc.empty());
        if (!c.desc.empty()) {
            EXPECT_TRUE(exists(plugin + "/x"));
        }
    }
}

// Clean and Move run as root: they reach the plug-ins of the plug-in folders and nothing else.
TEST_F(EventHelperServiceTest, CleanAndMoveOutsideThePluginFoldersAreRefused) {
    // The items of the user and the plug-ins hold known contents, which are compared at the end,
    // after all the cases have run.
    writeFile(caches + "/keep", "cache");
    writeFile(docs + "/thesis.txt", "mine");
    writeFile("/Library/Spotlight/Foo.mdimporter/x", "foo");
    writeFile("/Library/PreferencePanes/Pane.prefPane/x", "pane");
    struct Case {
        const char* name;
        std::int64_t operation;
        std::string path;
        // Holds the target of a Move and is empty for a Clean.
        std::optional<std::string> to;
    };
    // The path that goes up and out begins with a plug-in folder, but its two steps up lead to
    // "/", and so to /Users/alice/Documents/thesis.txt. Comparing the beginning of the text would
    // let it pass. The moves leave the plug-in folders, enter them, change the kind or stay within
    // one folder.
    const std::vector<Case> cases = {
        {"a user's file", 3, docs + "/thesis.txt", {}},
        {"a cache", 3, caches + "/keep", {}},
        {"the plug-in folder itself", 3, "/Library/Spotlight", {}},
        {"below a plug-in", 3, "/Library/Spotlight/Foo.mdimporter/x", {}},
        {"up and out", 3, "/Library/Spotlight/../../Users/alice/Documents/thesis.txt", {}},
        {"another folder of /Library", 3, "/Library/Caches", {}},
        {"a move out", 4, "/Library/Spotlight/Foo.mdimporter", docs + "/Foo.mdimporter"},
        {"a move in", 4, docs + "/thesis.txt", "/Library/Spotlight/thesis.txt"},
        {"a move to another kind", 4, "/Library/Spotlight/Foo.mdimporter",
         "/Library/PreferencePanes Disabled/Foo.mdimporter"},
        {"a move within one folder", 4, "/Library/PreferencePanes/Pane.prefPane",
         "/Library/PreferencePanes/Other.prefPane"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No entry has a record or the user's mark. The reason still speaks of plug-ins and not of
        // an absent record, so the place is judged before the entry is.
        PlistValue entry = c.to ? PlistValue(dict({{"ToPath", *c.to}})) : PlistValue(PlistDict());
        EventReply r = handle(eventhelper::EventID::Maintenance,
                              dict({{"OperationValue", c.operation}, {c.path, entry}}));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, EACCES);
        const PlistDict& item = itemFor(r, c.path);
        // A refused Clean has status 3 and a refused Move has 6, the same numbers as for other
        // failures of the two.
        EXPECT_EQ(integerAt(item, "DeleteStatus"), c.operation == 3 ? 3 : 6);
        const PlistValue* why = item.find("DeleteDesc");
        ASSERT_TRUE(why && why->asString());
        EXPECT_NE(why->asString()->find("plug-in"), std::string::npos) << *why->asString();
    }
    EXPECT_EQ(read(docs + "/thesis.txt"), "mine");
    EXPECT_EQ(read(caches + "/keep"), "cache");
    EXPECT_EQ(read("/Library/Spotlight/Foo.mdimporter/x"), "foo");
    EXPECT_EQ(read("/Library/PreferencePanes/Pane.prefPane/x"), "pane");
    // A refused move must not even prepare its target, so no folder for disabled importers may
    // have appeared.
    EXPECT_FALSE(exists("/Library/Spotlight Disabled"));
}

// Requests that name no known event or operation are refused as a whole, with EINVAL and no
// result, although each of them lists a file that exists.
TEST_F(EventHelperServiceTest, UnknownRequestsFailWithoutTouchingAnything) {
    writeFile(caches + "/a", "a");
    struct Case {
        const char* name;
        // A plain number, since 0 and 9 are values to be refused and not events of the protocol.
        std::int64_t event;
        PlistDict request;
    };
    const std::vector<Case> cases = {
        {"unknown event", 9, dict({{caches + "/a", PlistDict()}})},
        {"event 0", 0, dict({{caches + "/a", PlistDict()}})},
        {"no operation", 3, dict({{caches + "/a", PlistDict()}})},
        {"operation not a number", 3,
         dict({{"OperationValue", "3"}, {caches + "/a", PlistDict()}})},
        {"unknown operation", 3, dict({{"OperationValue", 7}, {caches + "/a", PlistDict()}})},
    };
    // Called directly and not through handle(), which takes an EventID. One service takes all the
    // cases in a row, so a refused request also has to leave it able to answer the next.
    eventhelper::EventHelperService service(settings());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventReply r = service.handleEvent(c.event, c.request);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, EINVAL);
        // The text "3" is not read as the number 3: that case ends here like an unknown operation,
        // and no path gets an answer of its own.
        EXPECT_FALSE(r.result);
    }
    EXPECT_EQ(read(caches + "/a"), "a");
}

// Over the wire: every message is answered, malformed requests included.
TEST_F(EventHelperServiceTest, EveryMessageGetsItsReply) {
    writeFile(caches + "/a", "a");
    auto s = settings();
    s.version = "7.1";
    listen(std::make_shared<eventhelper::EventHelperService>(s));
    auto client = connect();
    int replies = 0, errors = 0;
    std::vector<std::string> seen;
    auto proxy = client->remoteObjectProxyWithErrorHandler(
        [&](const platform::Error&) { waiter.update([&] { ++errors; }); });
    // Makes a reply handler that notes the message's name and how many values came back. The inner
    // lambda copies the name, as it runs after note() has returned.
    auto note = [&](std::string what) {
        return [&, what](const PlistArray& args) {
            waiter.update([&] {
                ++replies;
                seen.push_back(what + ":" + std::to_string(args.size()));
            });
        };
    };
    proxy->send(eventhelper::kGetHelperVersionSelector, {}, [&](const PlistArray& args) {
        waiter.update([&] {
            ++replies;
            seen.push_back("version:" + (args.size() == 1 && args[0].asString()
                                             ? *args[0].asString()
                                             : std::string()));
        });
    });
    proxy->send(eventhelper::kHandleEventSelector,
                {1, dict({{caches + "/a", scannedEntry(caches + "/a", {{"0", 0}})}})},
                note("delete"));
    proxy->send(eventhelper::kHandleEventSelector, {2, PlistDict()}, note("shred"));
    proxy->send(eventhelper::kHandleEventSelector, {3, PlistDict()}, note("maintenance"));
    proxy->send(eventhelper::kHandleEventSelector, {42, PlistDict()}, note("unknown"));
    proxy->send(eventhelper::kUninstallSelector, {}, note("uninstall"));
    // Six messages were sent. Errors count too, so a refused message ends the wait at once and the
    // next check reports it.
    ASSERT_TRUE(waiter.waitFor([&] { return replies + errors >= 6; }));
    EXPECT_EQ(errors, 0);
    // The replies have to arrive in the order of sending. An event is answered with three values
    // even when it is unknown or has no operation, the uninstall with two, and the version with
    // one, which is shown by its text.
    EXPECT_EQ(seen, (std::vector<std::string>{"version:7.1", "delete:3", "shred:3", "maintenance:3",
                                              "unknown:3", "uninstall:2"}));
    EXPECT_FALSE(exists(caches + "/a"));
}

// A client the service will not serve hears why: the account first, then the code.
// A Delete whose reply is past what one frame may carry is answered in parts, saying what went.
TEST_F(EventHelperServiceTest, ADeleteOfAHundredThousandPathsIsAnswered) {
    // Large enough for the reply to outgrow one frame while the request still fits, which the test
    // depends on.
    constexpr int kPaths = 100000;
    listen(std::make_shared<eventhelper::EventHelperService>(settings()));
    PlistDict request;
    // Entries without records or index keys: the request fits one frame, its reply of a status
    // and a reason per path does not. (A scanned item's entry carries its record, which makes a
    // request of this many paths too large to send at all.)
    for (int i = 0; i < kPaths; ++i)
        request.set("/Users/alice/gone/" + std::to_string(i), PlistValue(PlistDict()));
    auto c = connect();
    std::optional<PlistArray> answer;
    // An error also sets an answer, though an empty one, so the wait ends and the size check fails
    // instead of the test sitting out its ten minutes.
    c->remoteObjectProxyWithErrorHandler(
         [&](const platform::Error&) { waiter.update([&] { answer = PlistArray{}; }); })
        ->send(eventhelper::kHandleEventSelector,
               {PlistValue(platform::Int64(1)), PlistValue(std::move(request))},
               [&](const PlistArray& args) { waiter.update([&] { answer = args; }); });
    // A guard against a hang only: at this size a sanitizer build takes its time.
    ASSERT_TRUE(waiter.waitFor([&] { return answer.has_value(); }, std::chrono::seconds(600)));
    std::lock_guard<std::mutex> lock(waiter.mutex());
    // The caller sees one answer of the usual three values, with all 100000 paths in its result.
    // That the reply travelled in parts must not show here.
    ASSERT_EQ(answer->size(), 3u);
    EXPECT_EQ((*answer)[0], PlistValue(false));
    const PlistDict* result = (*answer)[2].asDict();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), size_t(kPaths));
    // The path added last, since the numbers start at 0. It would be lost if the final part were
    // dropped.
    const PlistValue* last = result->find("/Users/alice/gone/99999");
    ASSERT_TRUE(last && last->asDict() && last->asDict()->find("DeleteStatus"));
    EXPECT_EQ(*last->asDict()->find("DeleteStatus"), PlistValue(platform::Int64(3)));
    ASSERT_TRUE(last->asDict()->find("DeleteDesc"));
    EXPECT_EQ(*last->asDict()->find("DeleteDesc"),
              PlistValue(std::string("/Users/alice/gone/99999 has no record of the scan")));
}

// What the client is told is compared exactly. It reaches the client through the error handler of
// its first message, not through a reply.
TEST_F(EventHelperServiceTest, ARefusedClientHearsWhy) {
    struct Case {
        const char* what;
        // What the two checks answer. In each case one of them admits the client, so the refusal
        // must come from the other.
        bool administrator, application;
        std::string told;
    } cases[] = {
        {"not an administrator", false, true, "not an administrator"},
        {"not the application, no anchors", true, false,
         "no trusted anchors at " + host("/Library/Security/CodeSigningAnchors.plist")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = settings();
        s.userCheck = [&c](const platform::XPCConnection&, std::string* why) {
            *why = "uid 4242 is not an administrator";
            // The reason given to the service names the uid, but the client is expected to hear
            // only "not an administrator". The user's number stays out of the message.
            return c.administrator;
        };
        // Leaves the reason untouched, so the text expected in the second case cannot come from
        // here. It fits the root, in which no anchors file was written, and names that file by its
        // host path.
        s.clientCheck = [&c](const platform::XPCConnection&, std::string*) {
            return c.application;
        };
        listen(std::make_shared<eventhelper::EventHelperService>(s));
        auto client = connect();
        std::string told;
        bool done = false;
        client
            ->remoteObjectProxyWithErrorHandler([&](const platform::Error& e) {
                waiter.update([&] {
                    told = e.localizedDescription;
                    done = true;
                });
            })
            ->send(eventhelper::kGetHelperVersionSelector, {},
                   [&](const PlistArray&) { waiter.update([&] { done = true; }); });
        ASSERT_TRUE(waiter.waitFor([&] { return done; }));
        std::lock_guard<std::mutex> lock(waiter.mutex());
        EXPECT_EQ(told, c.told);
    }
}

// A name that is not UTF-8 is removed and answered under its own bytes; a NUL inside a path,
// which the system calls would take for its end, is refused and nothing is removed.
TEST_F(EventHelperServiceTest, AnyBytesOfANameTravelAndANulInsideIsRefused) {
    // The byte 0xFF occurs nowhere in valid UTF-8. The space after it also ends the hexadecimal
    // escape.
    const std::string odd = caches + "/bad\xFF name";
    // The length has to be given, as the constructor would otherwise stop at the NUL: 4 bytes of
    // "/dir", the NUL, 3 of "zzz" and 2 of "/b" make 10. A system call would see only the folder
    // "dir", which exists and holds a file.
    const std::string withNul = caches + std::string("/dir\0zzz/b", 10);
    writeFile(odd, "x");
    writeFile(caches + "/dir/b", "keep");
    listen(std::make_shared<eventhelper::EventHelperService>(settings()));
    auto client = connect();
    std::optional<PlistArray> answer;
    int errors = 0;
    auto proxy = client->remoteObjectProxyWithErrorHandler(
        [&](const platform::Error&) { waiter.update([&] { ++errors; }); });
    // Both names travel in one request, so the refusal of one must not keep the other from being
    // removed.
    proxy->send(eventhelper::kHandleEventSelector,
                {1, dict({{odd, scannedEntry(odd, {{"0", 4}})}, {withNul, dict({{"0", 5}})}})},
                [&](const PlistArray& args) { waiter.update([&] { answer = args; }); });
    ASSERT_TRUE(waiter.waitFor([&] { return answer || errors; }));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 3u);
    const PlistDict* result = (*answer)[2].asDict();
    ASSERT_TRUE(result);
    // Wrapped in a reply only so that itemFor() can look into it. The flag and the code are
    // fillers and are not checked.
    EventReply r{false, 0, *result};
    EXPECT_EQ(itemFor(r, odd), dict({{"DeleteStatus", 1}, {"0", 4}}));
    EXPECT_EQ(integerAt(itemFor(r, withNul), "DeleteStatus"), 3);
    EXPECT_FALSE(exists(odd));
    // The folder "dir" is what a path cut at the NUL would name, so its file shows whether that
    // happened.
    EXPECT_EQ(read(caches + "/dir/b"), "keep");
}

// CloseHelper is answered at once, but ends the service only when nothing runs and the clients
// have gone, so no reply is lost on its way out.
TEST_F(EventHelperServiceTest, CloseWaitsForRunningRequestsAndClients) {
    // Files serve as signals between the test and the script. They are given as host paths,
    // because the script runs in a real shell.
    const std::string started = host("/started"), release = host("/release");
    writeTool("/usr/bin/dscacheutil", "touch '" + started + "'\nwhile [ ! -e '" + release +
                                          "' ]; do sleep 0.01; done\nexit 0\n");
    writeTool("/usr/bin/killall", "exit 0");
    std::vector<std::string> order;
    auto s = settings();
    // Only notes that the service would end now. The order of the entries is the subject of the
    // test, so the reply of the flush goes into the same list.
    s.onClose = [&] { waiter.update([&] { order.push_back("closed"); }); };
    auto service = std::make_shared<eventhelper::EventHelperService>(s);
    listen(service);

    auto busy = connect();
    busy->remoteObjectProxy()->send(
        eventhelper::kHandleEventSelector, {3, dict({{"OperationValue", 1}})},
        [&](const PlistArray& args) {
            waiter.update(
                [&] { order.push_back(args[0] == PlistValue(true) ? "flushed" : "failed"); });
        });
    // The close is sent only once the script is running, so it surely meets a request in progress.
    // The file is polled for, as the script cannot wake the waiter.
    ASSERT_TRUE(eventually([&] { return exists("/started"); }));
    bool closeAnswered = false;
    auto closer = connect();
    closer->remoteObjectProxyWithErrorHandler([](const platform::Error&) {})
        ->send(eventhelper::kHandleEventSelector, {4, PlistDict()},
               [&](const PlistArray&) { waiter.update([&] { closeAnswered = true; }); });
    // The script cannot end before "/release" exists, so this answer came while the flush was
    // still at work.
    ASSERT_TRUE(waiter.waitFor([&] { return closeAnswered; }));
    EXPECT_TRUE(service->closeRequested());
    // The flush still runs: nothing has ended yet.
    EXPECT_TRUE(waiter.waitFor([&] { return order.empty(); }));

    // Lets the script end. This has to happen within the 2 s that settings() gives a tool, or the
    // flush would be reported as failed.
    root().writeFile("/release", "");
    ASSERT_TRUE(waiter.waitFor([&] { return !order.empty(); }));
    // Nothing runs any more, but both clients are still connected, so the service has not closed
    // yet.
    EXPECT_EQ(order, (std::vector<std::string>{"flushed"}));

    // With both connections gone the last condition is met and onClose runs. TearDown()
    // invalidates the same two again.
    busy->invalidate();
    closer->invalidate();
    ASSERT_TRUE(waiter.waitFor([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"flushed", "closed"}));
}

}  // namespace
