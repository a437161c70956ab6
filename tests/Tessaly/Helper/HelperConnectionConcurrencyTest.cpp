// The shared privileged connection under breaks and concurrent senders: a run whose message
// never gets its reply still completes, the cache is dropped and the next use connects again,
// and several runs at once share one connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <thread>

#include "Platform/XPC/XPCWire.h"
#include "tests/Tessaly/Helper/HelperFixture.h"
#include "tests/support/RawXPC.h"

using namespace helpertest;
using cleantest::kError;

namespace {

class HelperConnectionTest : public HelperFixture {
  protected:
    void SetUp() override {
        HelperFixture::SetUp();
        writeInstalled();
    }

    // The run ended once, with the one leaf failed by the connection's text, said once.
    void expectFailedByBreak(const cleantest::Receiver& receiver,
                             const std::shared_ptr<tessaly::FileInformation>& leaf) {
        auto finishes = receiver.finishes();
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(finishes[0].status, kError);
        EXPECT_EQ(cleantest::titles(finishes[0].errorFiles), std::vector<std::string>{leaf->title});
        EXPECT_EQ(leaf->deleteStatus, kError);
        EXPECT_NE(leaf->deleteErrorDesc.find(kService), std::string::npos) << leaf->deleteErrorDesc;
        EXPECT_EQ(finishes[0].desc, leaf->deleteErrorDesc);
    }
};

}  // namespace

// Every way a message can go without its reply: the run completes with the connection's text
// on the leaf, and the cached connection and proxy are gone by then.
TEST_F(HelperConnectionTest, ARunWhoseMessageGetsNoReplyStillCompletes) {
    if (!isRoot()) GTEST_SKIP() << "the privileged connection needs root, as in CI";
    struct Case {
        const char* name;
        bool listening;
        bool serverAsNonRoot;
        bool serverLeaves;
    };
    const std::vector<Case> cases = {
        {"the helper goes away before it replies", true, false, true},
        {"the helper does not run as root", true, true, false},
        {"nobody listens and no job can be started", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::setXPCTreatServersAsNonRootForTesting(c.serverAsNonRoot);
        auto service = std::make_unique<HelperService>(
            [&c](platform::XPCConnection& server, const std::string& selector, const PlistArray&,
                 platform::XPCReplyBlock reply) {
                if (selector != "handleEvent:eventDict:reply:") return;
                if (c.serverLeaves)
                    server.invalidate();
                else
                    reply({true, Int64(0), PlistValue()});
            });
        if (c.listening) {
            ASSERT_TRUE(service->start());
        }

        auto leaf = lockedEntry("root-owned", 3);
        auto receiver = clean({leaf});
        ASSERT_TRUE(receiver->waitFinish());
        expectFailedByBreak(*receiver, leaf);
        EXPECT_EQ(helper_->helpConnect(), nullptr);
        EXPECT_EQ(helper_->helpTool(), nullptr);
        if (!c.serverAsNonRoot && c.listening)
            EXPECT_EQ(service->received("handleEvent:eventDict:reply:").size(), 1u);
        else
            EXPECT_TRUE(service->received().empty());
        service.reset();
        platform::setXPCTreatServersAsNonRootForTesting(false);
    }
}

// After a break the next run opens a new connection and goes through.
TEST_F(HelperConnectionTest, TheNextRunAfterABreakConnectsAgain) {
    if (!isRoot()) GTEST_SKIP() << "the privileged connection needs root, as in CI";
    std::atomic<int> messages{0};
    HelperService service([&](platform::XPCConnection& server, const std::string& selector,
                              const PlistArray& args, platform::XPCReplyBlock reply) {
        if (selector != "handleEvent:eventDict:reply:") return;
        if (++messages == 1) {
            server.invalidate();
            return;
        }
        PlistDict result;
        for (const auto& [path, keys] : *args[1].asDict()) {
            PlistDict item = *keys.asDict();
            item.set("DeleteStatus", 1);
            result.set(path, item);
        }
        reply({true, Int64(0), result});
    });
    ASSERT_TRUE(service.start());

    auto first = lockedEntry("first", 3);
    auto broken = clean({first});
    ASSERT_TRUE(broken->waitFinish());
    expectFailedByBreak(*broken, first);

    auto second = lockedEntry("second", 4);
    auto receiver = clean({second});
    ASSERT_TRUE(receiver->waitFinish());
    auto fin = receiver->finish();
    EXPECT_EQ(fin.status, 0);
    EXPECT_EQ(fin.size, 4);
    EXPECT_EQ(second->deleteStatus, cleantest::kSuccess);
    EXPECT_EQ(service.connectionCount(), 2u);
    EXPECT_TRUE(helper_->helpTool());
}

// A cached proxy whose connection is already invalid: the message fails at once and the run
// completes (no root needed: nothing connects).
TEST_F(HelperConnectionTest, ASendOnADeadConnectionCompletesTheRun) {
    auto connection = std::make_shared<platform::XPCConnection>(
        kService, platform::XPCConnection::Options::privileged);
    connection->setRemoteObjectInterface(tessaly::helperProtocolInterface());
    connection->resume();
    connection->invalidate();
    helper_->setHelpConnect(connection);
    helper_->setHelpTool(tessaly::makeHelperProxy(connection, nullptr));

    auto leaf = lockedEntry("root-owned", 3);
    auto receiver = clean({leaf});
    ASSERT_TRUE(receiver->waitFinish());
    expectFailedByBreak(*receiver, leaf);
}

// A helper that answers with a frame the client must refuse: the connection ends, nothing
// crashes, and the run completes with the leaf failed.
TEST_F(HelperConnectionTest, AMalformedReplyEndsTheConnectionAndCompletesTheRun) {
    if (!isRoot()) GTEST_SKIP() << "the privileged connection needs root, as in CI";
    auto reply = [](Int64 id, PlistArray args) {
        platform::xpcwire::Frame f;
        f.type = platform::xpcwire::Frame::Type::reply;
        f.id = id;
        f.args = std::move(args);
        return platform::xpcwire::encodeFrame(f).value_or("");
    };
    PlistDict nullMarker;
    nullMarker.set("$null", true);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a length above the limit", std::string("\x7f\xff\xff\xff", 4)},
        {"a length of zero", std::string(4, '\0')},
        {"a body that is not a property list", std::string("\0\0\0\x05hello", 9)},
        {"a reply whose arguments do not fit the interface",
         reply(1, {PlistValue("yes"), PlistValue(Int64(0)), PlistValue(nullMarker)})},
        {"a reply to a message never sent",
         reply(7, {PlistValue(true), PlistValue(Int64(0)), PlistValue(nullMarker)})},
    };
    mkdir("/var/run/xpc");
    ASSERT_EQ(::chmod(host("/var/run/xpc").c_str(), 0755), 0);
    const std::string socketPath = host(std::string("/var/run/xpc/") + kService);
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ::unlink(socketPath.c_str());
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
        std::copy(socketPath.begin(), socketPath.end(), addr.sun_path);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        // Reads the client's message, answers with the bytes, and holds the socket until the
        // client closes it.
        std::thread server([listener, answer = bytes] {
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) return;
            char buf[65536];
            if (testsupport::greetClient(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                while (::recv(c, buf, sizeof buf, 0) > 0) {
                }
            }
            ::close(c);
        });

        auto leaf = lockedEntry("root-owned", 3);
        auto receiver = clean({leaf});
        ASSERT_TRUE(receiver->waitFinish());
        expectFailedByBreak(*receiver, leaf);
        EXPECT_EQ(helper_->helpConnect(), nullptr);
        ::shutdown(listener, SHUT_RDWR);  // wakes the accept should the client never have come
        server.join();
        ::close(listener);
    }
    ::unlink(socketPath.c_str());
}

// Runs at once share the one cached connection; each gets its own reply.
TEST_F(HelperConnectionTest, ConcurrentRunsShareOneConnection) {
    if (!isRoot()) GTEST_SKIP() << "the privileged connection needs root, as in CI";
    HelperService service([](platform::XPCConnection&, const std::string& selector,
                             const PlistArray& args, platform::XPCReplyBlock reply) {
        if (selector != "handleEvent:eventDict:reply:") return;
        PlistDict result;
        for (const auto& [path, keys] : *args[1].asDict()) {
            PlistDict item = *keys.asDict();
            item.set("DeleteStatus", 1);
            result.set(path, item);
        }
        reply({true, Int64(0), result});
    });
    ASSERT_TRUE(service.start());

    constexpr int kRuns = 8;
    std::vector<std::shared_ptr<cleantest::Receiver>> receivers;
    std::vector<std::shared_ptr<tessaly::FileInformation>> leaves;
    for (int i = 0; i < kRuns; ++i) {
        leaves.push_back(lockedEntry("run" + std::to_string(i), i + 1));
        receivers.push_back(clean({leaves.back()}));
    }
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(receivers[i]->waitFinish());
        auto fin = receivers[i]->finish();
        EXPECT_EQ(fin.status, 0);
        EXPECT_EQ(fin.size, i + 1);
        EXPECT_EQ(leaves[i]->deleteStatus, cleantest::kSuccess);
    }
    EXPECT_EQ(service.connectionCount(), 1u);
    EXPECT_EQ(service.received("handleEvent:eventDict:reply:").size(), static_cast<size_t>(kRuns));
}
