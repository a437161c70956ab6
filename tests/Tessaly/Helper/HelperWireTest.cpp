// The helper's interface on the wire: the three messages, events and their dictionaries sent
// unchanged, replies handed back as they came (a missing result as the null marker), and a
// Delete run going through an in-process helper.
#include <gtest/gtest.h>

#include "tests/Tessaly/Helper/HelperFixture.h"

using namespace helpertest;
using platform::XPCType;

namespace {

class HelperWireTest : public HelperFixture {
  protected:
    void SetUp() override {
        HelperFixture::SetUp();
        if (!isRoot()) GTEST_SKIP() << "the privileged connection needs root, as in CI";
        writeInstalled();
    }

    std::shared_ptr<tessaly::HelperProtocol> tool() {
        auto [tool, text] = helper_->getHelperTool(kService, platform::kSMDomainSystemLaunchd);
        EXPECT_TRUE(tool) << text.value_or("(no text)");
        return tool;
    }
};

}  // namespace

TEST(HelperInterfaceTest, SelectorsAndTheNullResultMarker) {
    auto iface = tessaly::helperProtocolInterface();
    EXPECT_EQ(iface.protocolName(), "HelperProtocol");
    EXPECT_EQ(iface.selectors(),
              (std::vector<std::string>{
                  "getHelperVersion:", "handleEvent:eventDict:reply:", "uninstall:"}));
    const auto* handle = iface.method("handleEvent:eventDict:reply:");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->arguments.size(), 2u);
    EXPECT_EQ(handle->replyBlockIndex, std::optional<size_t>(2));
    ASSERT_EQ(handle->replyArguments.size(), 3u);

    const XPCType& result = handle->replyArguments[2];
    PlistDict marker;
    marker.set("$null", true);
    EXPECT_EQ(result.encode(PlistValue()), std::optional<PlistValue>(marker));
    auto back = result.decode(marker);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isNull());
    PlistDict some;
    some.set("k", 1);
    EXPECT_EQ(result.encode(some), std::optional<PlistValue>(some));
    // The other reply arguments may not be missing.
    EXPECT_FALSE(handle->replyArguments[0].encode(PlistValue()));
    EXPECT_FALSE(handle->replyArguments[1].encode(PlistValue()));
}

// Shred, Maintenance and CloseHelper as their senders build them: the helper receives the event
// number and the dictionary exactly, and the sender gets ok, code and result exactly.
TEST_F(HelperWireTest, EventsAndRepliesTravelUnchanged) {
    struct Case {
        const char* name;
        Int32 event;
        PlistDict request;
        bool ok;
        Int32 code;
        std::optional<PlistDict> result;
    };
    auto dict = [](std::vector<std::pair<std::string, PlistValue>> items) {
        PlistDict d;
        for (auto& [k, v] : items) d.set(k, v);
        return d;
    };
    const std::vector<Case> cases = {
        {"shred, some paths failed", 2,
         dict({{"/Library/Caches/a", PlistDict()}, {"/Users/alice/b c", PlistDict()}}), false, 0,
         dict({{"x", dict({{"DeleteStatus", 5},
                           {"Path", "/Library/Caches/a"},
                           {"DeleteDesc", "overwrite failed"}})}})},
        {"shred, all done", 2, dict({{"/a", PlistDict()}}), true, 0, PlistDict()},
        {"flush the DNS cache, failed without a result", 3, dict({{"OperationValue", 1}}), false, 5,
         std::nullopt},
        {"move", 3,
         dict({{"OperationValue", 4}, {"/Library/Mail/x", dict({{"ToPath", "/Users/alice/x"}})}}),
         true, -2147483647 - 1, std::nullopt},
        {"close", 4, PlistDict(), true, 0, std::nullopt},
    };

    std::mutex m;
    const Case* current = nullptr;
    HelperService service([&](platform::XPCConnection&, const std::string& selector,
                              const PlistArray&, platform::XPCReplyBlock reply) {
        if (selector != "handleEvent:eventDict:reply:") return;
        std::lock_guard<std::mutex> lock(m);
        reply({current->ok, static_cast<Int64>(current->code),
               current->result ? PlistValue(*current->result) : PlistValue()});
    });
    ASSERT_TRUE(service.start());
    auto proxy = tool();
    ASSERT_TRUE(proxy);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(m);
            current = &c;
        }
        const size_t before = service.received().size();
        Signal got;
        bool replied = false, ok = !c.ok;
        Int32 code = 1;
        std::optional<PlistDict> result = PlistDict();
        proxy->handleEvent(c.event, c.request, [&](bool o, Int32 k, std::optional<PlistDict> r) {
            got.update([&] {
                ok = o;
                code = k;
                result = std::move(r);
                replied = true;
            });
        });
        ASSERT_TRUE(got.waitFor([&] { return replied; }));
        std::lock_guard<std::mutex> lock(got.mutex());
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(result, c.result);
        auto received = service.received();
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back().selector, "handleEvent:eventDict:reply:");
        EXPECT_EQ(received.back().args,
                  (PlistArray{PlistValue(static_cast<Int64>(c.event)), PlistValue(c.request)}));
    }
    EXPECT_EQ(service.connectionCount(), 1u);  // one cached connection for every message
}

TEST_F(HelperWireTest, CloseHelperGoesOverTheCachedConnection) {
    HelperService service(replyWith(true, 0, PlistValue()));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(tool());
    helper_->closeHelper();
    ASSERT_TRUE(service.signal.waitFor([&] { return !service.messages.empty(); }));
    EXPECT_EQ(service.received()[0].args, (PlistArray{PlistValue(Int64(4)), PlistDict()}));
    EXPECT_TRUE(helper_->helpTool());
}

// A junk run whose entries the user may not delete: the helper receives one Delete request with
// a key per leaf path, and its reply marks the leaves and completes the run.
TEST_F(HelperWireTest, ADeletionRunGoesThroughTheHelper) {
    HelperService service([](platform::XPCConnection&, const std::string& selector,
                             const PlistArray& args, platform::XPCReplyBlock reply) {
        if (selector != "handleEvent:eventDict:reply:") return;
        // Removes whatever it is asked to except ".../keep", which it refuses.
        PlistDict result;
        for (const auto& [path, keys] : *args[1].asDict()) {
            PlistDict item = *keys.asDict();
            item.erase(platform::kScanRecordKey);
            const bool refused = path.size() >= 5 && path.substr(path.size() - 5) == "/keep";
            item.set("DeleteStatus", refused ? 3 : 1);
            if (refused) item.set("DeleteDesc", "Operation not permitted");
            result.set(path, item);
        }
        reply({true, Int64(0), result});
    });
    ASSERT_TRUE(service.start());

    auto a = lockedEntry("sys/a", 3), b = lockedEntry("sys/sub/b", 4);
    auto keep = lockedEntry("sys/keep", 5);
    auto sys = lockedEntry("sys", 12, {a, lockedEntry("sys/sub", 4, {b}), keep});
    auto receiver = clean({sys});
    ASSERT_TRUE(receiver->waitFinish());

    // The version first: scanned items go only to a helper that checks their records.
    auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].selector, "getHelperVersion:");
    received.erase(received.begin());
    PlistDict request;
    auto index = [&](Int64 i) {
        PlistDict d;
        d.set("0", i);
        d.set(platform::kScanRecordKey, platform::scanRecordToPlist(a->scanRecord));
        return PlistValue(d);
    };
    request.set(home() + "/sys/a", index(0));
    request.set(home() + "/sys/sub/b", index(1));
    request.set(home() + "/sys/keep", index(2));
    EXPECT_EQ(received[0].args, (PlistArray{PlistValue(Int64(1)), PlistValue(request)}));

    auto fin = receiver->finish();
    EXPECT_EQ(fin.size, 7);
    EXPECT_EQ(fin.status, cleantest::kError);
    EXPECT_EQ(cleantest::titles(fin.errorFiles), std::vector<std::string>{"sys/keep"});
    EXPECT_EQ(fin.desc, "Operation not permitted,");
    EXPECT_EQ(a->deleteStatus, cleantest::kSuccess);
    EXPECT_EQ(b->deleteStatus, cleantest::kSuccess);
    EXPECT_EQ(keep->deleteStatus, cleantest::kError);
    EXPECT_EQ(keep->deleteErrorDesc, "Operation not permitted");
    EXPECT_EQ(receiver->fractions(), (std::vector<float>{0.25f, 0.5f, 0.75f}));
}

// The check runs on every call: when the application asks for reinstallation and its version
// differs from the one installed, the cached proxy is dropped, the helper installed, and the
// next message goes over a new connection.
TEST_F(HelperWireTest, ReinstallationReplacesTheCachedProxy) {
    HelperService service(replyWith(true, 0, PlistValue()));
    ASSERT_TRUE(service.start());
    auto first = tool();
    ASSERT_TRUE(first);
    auto firstConnection = helper_->helpConnect();

    writeBundle("<key>ReInstallHelper</key><true/>", true);
    setInstalledDefault("0.9");
    auto second = tool();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_NE(helper_->helpConnect(), firstConnection);
    EXPECT_FALSE(firstConnection->isValid());
    ASSERT_TRUE(installedDefault());
    EXPECT_EQ(*installedDefault()->asString(), kVersion);

    Signal got;
    bool replied = false;
    second->handleEvent(4, PlistDict(), [&](bool, Int32, std::optional<PlistDict>) {
        got.update([&] { replied = true; });
    });
    EXPECT_TRUE(got.waitFor([&] { return replied; }));
    // Installed now: a third call keeps what is cached.
    EXPECT_EQ(tool(), second);
}
