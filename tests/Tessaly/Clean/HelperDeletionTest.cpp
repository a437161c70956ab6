// The privileged half of a run at the level of the helper's messages: the Delete request it
// builds and how the reply's items mark the entries. The test plays the helper and answers
// after looking at the request.
#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Platform/XPC/XPCConnection.h"
#include "tests/Tessaly/Clean/CleanFixture.h"

using namespace cleantest;
using platform::PlistDict;
using platform::PlistValue;

namespace {

class HelperDeletionTest : public CleanFixture {
  protected:
    // Starts a junk run over the category; the helper's message is kept for the test to answer.
    void start(std::shared_ptr<CategoryInformation> c) {
        helper_.installHandler([this](tessaly::Int32 event, PlistDict eventDict,
                                      tessaly::HelperEventReply reply,
                                      tessaly::HelperEventFailure failure) {
            ++messages_;
            event_ = event;
            request_ = std::move(eventDict);
            reply_ = std::move(reply);
            failure_ = std::move(failure);
        });
        run_ = makeRun(CleanServiceType::Common, {std::move(c)});
        CleanService::selectCategorys(run_->cleanCategorys, *run_);
        CleanService::deleteFiles(run_);
    }

    // The request without the records beside the index keys.
    static PlistDict indexKeysOf(const PlistDict& request) {
        PlistDict out;
        for (const auto& [path, value] : request) {
            PlistDict keys;
            if (const PlistDict* entry = value.asDict())
                for (const auto& [key, v] : *entry)
                    if (key != platform::kScanRecordKey) keys.set(key, v);
            out.set(path, keys);
        }
        return out;
    }

    // {"0": i, "1": j, ...}
    static PlistValue keys(std::vector<Int64> indexes) {
        PlistDict d;
        for (size_t k = 0; k < indexes.size(); ++k) d.set(std::to_string(k), indexes[k]);
        return d;
    }
    static PlistDict item(PlistValue status, std::optional<PlistValue> desc,
                          std::vector<std::pair<std::string, PlistValue>> echoed) {
        PlistDict d;
        d.set("DeleteStatus", status);
        if (desc) d.set("DeleteDesc", *desc);
        for (auto& [k, v] : echoed) d.set(k, v);
        return d;
    }

    // Answers the request kept last: every item removed.
    void answerAllRemoved() {
        PlistDict answer;
        for (const auto& [path, value] : request_)
            answer.set(path, item(PlistValue(Int64(1)), std::nullopt,
                                  {{"0", *value.asDict()->find("0")}}));
        auto reply = std::move(reply_);
        reply(true, 0, answer);
    }

    FakeHelper helper_;
    std::shared_ptr<HelperCleanService> run_;
    int messages_ = 0;
    tessaly::Int32 event_ = 0;
    PlistDict request_;
    tessaly::HelperEventReply reply_;
    tessaly::HelperEventFailure failure_;
};

}  // namespace

TEST_F(HelperDeletionTest, RequestHasOneKeyPerLeafPathAndAnIndexKeyPerLeaf) {
    // A folder the user may not delete: its leaves at any depth go, never the folder itself. Two
    // leaves with one path (as a tree may list a package and its twin) share the path's entry.
    auto x = entry("sys/x", 1, 3), deep = entry("sys/deep/y", 1, 5);
    auto twinA = entry("sys/twin", 1, 7), twinB = entry("sys/twin", 1, 11);
    auto sys = locked("sys", 1, 26, {x, entry("sys/deep", 1, 5, {deep}), twinA, twinB});
    start(category(1, {sys}));

    ASSERT_EQ(messages_, 1);
    EXPECT_EQ(event_, 1);
    PlistDict want;
    want.set(path("sys/x"), keys({0}));
    want.set(path("sys/deep/y"), keys({1}));
    want.set(path("sys/twin"), keys({2, 3}));
    EXPECT_EQ(indexKeysOf(request_), want);
    ASSERT_TRUE(failure_);
    EXPECT_EQ(receiver_->finishes().size(), 0u);  // the reply ends the run

    // One item echoing both keys of the shared path marks both twins.
    PlistDict result;
    result.set("a", item(1, std::nullopt, {{"0", 0}}));
    result.set("b", item(1, std::nullopt, {{"0", 1}}));
    result.set("c", item(1, std::nullopt, {{"0", 2}, {"1", 3}}));
    reply_(true, 0, result);
    for (auto& e : {x, deep, twinA, twinB}) EXPECT_EQ(e->deleteStatus, kSuccess) << e->title;
    auto fin = receiver_->finish();
    EXPECT_EQ(fin.status, 0);
    EXPECT_EQ(fin.size, 3 + 5 + 7 + 11);
    EXPECT_TRUE(fin.errorFiles.empty());
    EXPECT_EQ(run_->helperDeleteSize, 26);
}

// Every leaf travels with its record, under "ScanRecord" beside its index keys, which still count
// 0, 1, ... (two leaves of one path send the record once).
TEST_F(HelperDeletionTest, EachScannedLeafCarriesItsRecord) {
    for (const char* name : {"sys/x", "sys/twin"}) writeFile(path(name), name);
    auto x = entry("sys/x", 1, 3), typed = entry("sys/typed", 1, 5);
    typed->scanRecord = platform::ScanRecord{};
    auto twinA = entry("sys/twin", 1, 7), twinB = entry("sys/twin", 1, 11);
    for (const auto& e : {x, twinA, twinB}) e->scanRecord = *platform::scanRecordAt(e->url.path());
    start(category(1, {locked("sys", 1, 26, {x, typed, twinA, twinB})}));

    ASSERT_EQ(messages_, 1);
    auto withRecord = [](std::vector<Int64> indexes, const FileInformation& leaf) {
        PlistDict d;
        for (size_t k = 0; k < indexes.size(); ++k) d.set(std::to_string(k), indexes[k]);
        d.set(platform::kScanRecordKey, platform::scanRecordToPlist(leaf.scanRecord));
        return PlistValue(d);
    };
    // A leaf without a record (nothing was there to record) is never handed over.
    PlistDict want;
    want.set(path("sys/x"), withRecord({0}, *x));
    want.set(path("sys/twin"), withRecord({1, 2}, *twinA));
    EXPECT_EQ(request_, want);
    EXPECT_EQ(typed->deleteErrorDesc, tessaly::noScanRecordText(path("sys/typed")));
}

// Scanned items go only to a helper that says it checks their records, birth time included: an
// older one would remove whatever lies at each path, or a folder made again on the scanned
// one's inode. Every leaf fails with the reason and nothing is sent.
TEST_F(HelperDeletionTest, AnOlderHelperIsSentNothing) {
    struct Case {
        const char* version;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"1.0.0", false}, {"1.1.0", false}, {"1.1.9", false}, {"", false},   {"1.2.x", false},
        {"1.2.0", false}, {"1.2", false},   {"1.3.0", false}, {"1.4.0", true}, {"1.4", true},
        {"1.10.0", true}, {"2.0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        writeFile(path("old/x"), "x");
        auto x = entry("old/x", 1, 1);
        messages_ = 0;
        helper_.setVersion(c.version);
        start(category(1, {locked("old", 1, 1, {x})}));
        EXPECT_EQ(messages_, c.sent ? 1 : 0);
        if (!c.sent) {
            EXPECT_EQ(x->deleteStatus, tessaly::rawValue(tessaly::DeleteStatus::DeleteError));
            EXPECT_NE(x->deleteErrorDesc.find("does not check the scan's records"),
                      std::string::npos)
                << x->deleteErrorDesc;
        }
        root().remove(path("old"));
    }
    // A folder sent with the listing the scan read goes entry by entry only in a helper that
    // reads the listing: an older one removes the folder whole. And only to one that compares
    // the record's birth time (the listing's reader before it does not).
    for (const char* version :
         {"1.2.0", tessaly::folderListingHelperVersion, tessaly::birthTimeHelperVersion}) {
        SCOPED_TRACE(version);
        writeFile(path("dup/x"), "x");
        auto dup = locked("dup", 1, 1);
        dup->attachInformation =
            std::make_shared<const platform::FolderListing>(platform::FolderListing{});
        messages_ = 0;
        helper_.setVersion(version);
        start(category(1, {dup}));
        const bool reads = std::string(version) == tessaly::birthTimeHelperVersion;
        EXPECT_EQ(messages_, reads ? 1 : 0);
        if (!reads) {
            EXPECT_NE(dup->deleteErrorDesc.find("does not check the scan's records"),
                      std::string::npos)
                << dup->deleteErrorDesc;
        }
        root().remove(path("dup"));
    }
}

// How each item of a reply marks the entries whose indexes it echoes. The ok flag and the code
// do not count, only the items; an entry no usable item names stays Deleteing and fails.
TEST_F(HelperDeletionTest, ReplyItemsMarkTheEntriesTheyName) {
    struct Want {
        Int status;
        std::string desc;
    };
    struct Case {
        const char* name;
        bool ok;
        tessaly::Int32 code;
        std::optional<PlistDict> result;
        Want p, q;  // the two leaves sent, indexes 0 and 1
        Int64 helperBytes;
    };
    auto result = [](std::vector<std::pair<std::string, PlistValue>> items) {
        PlistDict d;
        for (auto& [k, v] : items) d.set(k, v);
        return std::optional<PlistDict>(d);
    };
    const std::vector<Case> cases = {
        {"success ignores a text; failure takes it and adds no bytes",
         false,
         7,
         result({{"/p", item(1, "ignored", {{"0", 0}})}, {"/q", item(2, "denied", {{"0", 1}})}}),
         {kSuccess, ""},
         {kError, "denied"},
         3},
        {"a failure without a text, or with one that is not text, gives an empty text",
         true,
         0,
         result({{"/p", item(3, std::nullopt, {{"0", 0}})}, {"/q", item(4, 12, {{"0", 1}})}}),
         {kError, ""},
         {kError, ""},
         0},
        {"no result: nothing is marked",
         true,
         0,
         std::nullopt,
         {kDeleting, ""},
         {kDeleting, ""},
         0},
        {"malformed items and keys are skipped",
         true,
         0,
         result({{"/x", PlistValue("not an item")},
                 {"/y",
                  [] {
                      PlistDict noStatus;
                      noStatus.set("0", 0);
                      return PlistValue(noStatus);
                  }()},
                 {"/w", item("1", std::nullopt, {{"0", 0}})},
                 {"/z", item(1, std::nullopt,
                             {{"zero", 0}, {"0", PlistValue("0")}, {"1", 9}, {"2", -1}})},
                 {"/q", item(1, std::nullopt, {{"+1", 1}})}}),
         {kDeleting, ""},
         {kSuccess, ""},
         5},
        {"an index named twice counts once; the last item holds",
         true,
         0,
         result({{"/p1", item(1, std::nullopt, {{"0", 0}})},
                 {"/p2", item(1, std::nullopt, {{"3", 0}})},
                 {"/q1", item(1, std::nullopt, {{"0", 1}})},
                 {"/q2", item(3, "later", {{"0", 1}})}}),
         {kSuccess, ""},
         {kError, "later"},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receiver_ = std::make_shared<Receiver>();
        auto p = locked("p", 1, 3), q = locked("q", 1, 5);
        // One folder keeps the order of the indexes: p is 0, q is 1.
        start(category(1, {locked("f", 1, 8, {p, q})}));
        ASSERT_TRUE(reply_);
        reply_(c.ok, c.code, c.result);
        EXPECT_EQ(p->deleteStatus, c.p.status);
        EXPECT_EQ(p->deleteErrorDesc, c.p.desc);
        EXPECT_EQ(q->deleteStatus, c.q.status);
        EXPECT_EQ(q->deleteErrorDesc, c.q.desc);
        EXPECT_EQ(run_->helperDeleteSize, c.helperBytes);
        ASSERT_EQ(receiver_->finishes().size(), 1u);
        auto fin = receiver_->finish();
        EXPECT_EQ(fin.size, c.helperBytes);
        const bool allGone = c.p.status == kSuccess && c.q.status == kSuccess;
        EXPECT_EQ(fin.status, allGone ? 0 : kError);
        reply_ = nullptr;
    }
}

// A break before the reply ends the half like a reply would, once: the leaves sent fail with
// the reason, which the finish gives once, and a late reply changes nothing.
TEST_F(HelperDeletionTest, ABreakBeforeTheReplyCompletesTheRunOnce) {
    auto p = locked("p", 1, 3), q = locked("q", 1, 4);
    writeFile(path("mine"), "mm");
    auto mine = entry("mine", 1, 2);
    start(category(1, {p, q, mine}));
    ASSERT_TRUE(failure_);
    failure_(platform::Error{platform::NSCocoaErrorDomain, platform::NSXPCConnectionInterrupted,
                             "The connection was interrupted."});
    reply_(true, 0, std::nullopt);
    failure_(platform::Error{platform::NSCocoaErrorDomain, 1, "again"});

    ASSERT_EQ(receiver_->finishes().size(), 1u);
    auto fin = receiver_->finish();
    EXPECT_EQ(fin.status, kError);
    EXPECT_EQ(fin.size, 2);
    auto failed = titles(fin.errorFiles);
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(fin.desc, "The connection was interrupted.");
    for (const auto& leaf : {p, q}) {
        EXPECT_EQ(leaf->deleteStatus, kError);
        EXPECT_EQ(leaf->deleteErrorDesc, "The connection was interrupted.");
    }
    EXPECT_EQ(receiver_->fractions(), (std::vector<float>{0.25f, 0.5f, 0.75f}));
}

// The helper takes one bounded frame at a time: a large request goes in parts, each sent when
// the one before was answered; a part that fails or is refused midway fails the leaves not yet
// answered with its reason, and what earlier parts removed stays counted and reported. (A part
// too large to be sent goes again in halves: the test after this one.)
TEST_F(HelperDeletionTest, ALargeRequestGoesInPartsOneAfterTheOther) {
    HelperCleanService::setRequestPartLimitForTesting(2);
    struct Case {
        const char* what;
        std::optional<platform::Error> secondPart;  // how the second part ends; none: answered
    };
    const Case cases[] = {
        {"every part answered", std::nullopt},
        {"the connection is interrupted",
         platform::Error{platform::NSCocoaErrorDomain, platform::NSXPCConnectionInterrupted,
                         "interrupted"}},
        {"the helper refuses the client",
         platform::Error{platform::NSCocoaErrorDomain, platform::NSXPCConnectionInvalid,
                         "code identity does not match: the client can be changed by other "
                         "programs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool failSecond = c.secondPart.has_value();
        messages_ = 0;
        std::vector<std::shared_ptr<FileInformation>> leaves;
        for (const char* name : {"a", "b", "c", "d", "e"}) leaves.push_back(locked(name, 1, 10));
        start(category(1, leaves));
        std::vector<size_t> sizes;
        for (int part = 0; part < 3; ++part) {
            ASSERT_EQ(messages_, part + 1);
            sizes.push_back(request_.size());
            if (failSecond && part == 1) {
                failure_(*c.secondPart);
                break;
            }
            answerAllRemoved();
        }
        EXPECT_EQ(sizes, failSecond ? (std::vector<size_t>{2, 2}) : (std::vector<size_t>{2, 2, 1}));
        ASSERT_EQ(receiver_->finishes().size(), 1u);
        auto fin = receiver_->finish();
        EXPECT_EQ(fin.size, failSecond ? 20 : 50);
        EXPECT_EQ(fin.errorFiles.size(), failSecond ? 3u : 0u);
        if (failSecond) {
            EXPECT_EQ(fin.desc, c.secondPart->localizedDescription);
            // The first part's two stay removed; the others fail with the reason.
            int removed = 0;
            for (const auto& leaf : leaves)
                if (leaf->deleteStatus == kSuccess)
                    ++removed;
                else
                    EXPECT_EQ(leaf->deleteErrorDesc, c.secondPart->localizedDescription);
            EXPECT_EQ(removed, 2);
        }
        receiver_ = std::make_shared<Receiver>();
    }
    HelperCleanService::setRequestPartLimitForTesting(0);
}

// How far a request expands once decoded depends on how alike its values are: a part the
// connection refuses to send for its size goes again in halves, down to one entry, and every
// leaf is still answered.
TEST_F(HelperDeletionTest, APartTooLargeToSendGoesAgainInHalves) {
    std::vector<std::shared_ptr<FileInformation>> leaves;
    for (const char* name : {"a", "b", "c", "d", "e"}) leaves.push_back(locked(name, 1, 10));
    start(category(1, leaves));
    const platform::Error tooLarge{platform::NSCocoaErrorDomain, platform::NSCoderInvalidValueError,
                                   "could not be encoded"};
    std::vector<size_t> sizes;
    // The first two sends are refused (5 entries, then 3): 2 entries then go, 1, then 2.
    for (int send = 0; send < 5; ++send) {
        ASSERT_EQ(messages_, send + 1);
        sizes.push_back(request_.size());
        if (send < 2) {
            auto fail = std::move(failure_);
            fail(tooLarge);
            continue;
        }
        answerAllRemoved();
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{5, 3, 2, 1, 2}));
    ASSERT_EQ(receiver_->finishes().size(), 1u);
    auto fin = receiver_->finish();
    EXPECT_EQ(fin.size, 50);
    EXPECT_TRUE(fin.errorFiles.empty());
    EXPECT_EQ(fin.status, 0);

    // One entry that cannot be sent fails with the connection's reason.
    receiver_ = std::make_shared<Receiver>();
    messages_ = 0;
    start(category(1, {locked("f", 1, 10)}));
    ASSERT_EQ(messages_, 1);
    auto fail = std::move(failure_);
    fail(tooLarge);
    EXPECT_EQ(messages_, 1);
    ASSERT_EQ(receiver_->finishes().size(), 1u);
    EXPECT_EQ(receiver_->finish().errorFiles.size(), 1u);
}

// The helper is asked for under the application's identifier followed by "Helper", once per
// run, and not at all when nothing is left for it.
TEST_F(HelperDeletionTest, TheHelperIsAskedForByServiceNameOnlyWhenNeeded) {
    start(category(1, {locked("p", 1, 3)}));
    using Asked = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(helper_.client()->asked(),
              (Asked{{"com.velmora.KlarevoHelper", platform::kSMDomainSystemLaunchd}}));
    reply_(true, 0, std::nullopt);

    writeFile(path("mine"), "m");
    receiver_ = std::make_shared<Receiver>();
    start(category(1, {entry("mine", 1, 1)}));
    EXPECT_TRUE(helper_.client()->asked().empty());
    EXPECT_EQ(messages_, 1);  // only the first run's
    EXPECT_EQ(receiver_->finish().status, 0);
}
