// The service over real XPC connections in this process: several clients at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Security/CodeSigning.h"
#include "Platform/XPC/XPCConnection.h"
#include "Quorvex/HelperProtocol.h"
#include "tests/Quorvex/QuorvexTestSupport.h"
#include "tests/support/MainLoop.h"
#include "tests/support/Signal.h"

namespace quorvextest {
namespace {

using testsupport::eventually;

using platform::PlistArray;
using platform::PlistValue;

class Client {
  public:
    Client() : connection_(std::make_shared<platform::XPCConnection>("Quorvex")) {
        connection_->setRemoteObjectInterface(quorvex::helperProtocolInterface());
        connection_->setInvalidationHandler(
            [s = signal_, f = invalidated_] { s->update([&] { *f = true; }); });
        connection_->resume();
        proxy_ = connection_->remoteObjectProxyWithErrorHandler(
            [s = signal_, e = errors_, t = errorText_](const platform::Error& error) {
                s->update([&] {
                    ++*e;
                    *t = error.localizedDescription;
                });
            });
    }
    ~Client() { connection_->invalidate(); }

    // Sends an operation; its reply, if any, lands in `replies`.
    void operation(const quorvex::OperationFolders& folders, Int type, Int moduleIndex,
                   Replies* replies = nullptr) {
        platform::PlistDict dict;
        for (const auto& [key, numbers] : folders) {
            PlistArray array;
            for (Int n : numbers) array.emplace_back(static_cast<platform::Int64>(n));
            dict.set(key, PlistValue(std::move(array)));
        }
        PlistArray args{PlistValue(std::move(dict)), PlistValue(static_cast<platform::Int64>(type)),
                        PlistValue(static_cast<platform::Int64>(moduleIndex))};
        if (!replies) {
            proxy_->send(quorvex::kOperationSelector, std::move(args));
            return;
        }
        auto block = replies->block();
        proxy_->send(quorvex::kOperationSelector, std::move(args), [block](const PlistArray& a) {
            if (!a.empty() && a[0].asDict()) block(*a[0].asDict());
        });
    }
    void sendRaw(platform::PlistDict dict, Int type, Int moduleIndex, Replies* replies) {
        PlistArray args{PlistValue(std::move(dict)), PlistValue(static_cast<platform::Int64>(type)),
                        PlistValue(static_cast<platform::Int64>(moduleIndex))};
        auto block = replies->block();
        proxy_->send(quorvex::kOperationSelector, std::move(args), [block](const PlistArray& a) {
            if (!a.empty() && a[0].asDict()) block(*a[0].asDict());
        });
    }
    // The version, once the service has handled everything sent before; nullopt when the
    // connection broke instead.
    std::optional<std::string> version() {
        auto answer = std::make_shared<std::optional<std::string>>();
        auto done = std::make_shared<bool>(false);
        proxy_->send(quorvex::kGetVersionSelector, {},
                     [s = signal_, answer, done](const PlistArray& a) {
                         s->update([&] {
                             if (!a.empty() && a[0].asString()) *answer = *a[0].asString();
                             *done = true;
                         });
                     });
        int errorsBefore = errorCount();
        signal_->waitFor([&] { return *done || *errors_ > errorsBefore || *invalidated_; });
        std::lock_guard lock(signal_->mutex);
        return *answer;
    }
    void send(const std::string& selector, PlistArray args) {
        proxy_->send(selector, std::move(args));
    }
    void invalidate() { connection_->invalidate(); }
    int errorCount() {
        std::lock_guard lock(signal_->mutex);
        return *errors_;
    }
    std::string lastError() {
        std::lock_guard lock(signal_->mutex);
        return *errorText_;
    }

  private:
    std::shared_ptr<Observed> signal_ = std::make_shared<Observed>();
    std::shared_ptr<bool> invalidated_ = std::make_shared<bool>(false);
    std::shared_ptr<int> errors_ = std::make_shared<int>(0);
    std::shared_ptr<std::string> errorText_ = std::make_shared<std::string>();
    std::shared_ptr<platform::XPCConnection> connection_;
    std::shared_ptr<platform::XPCRemoteObjectProxy> proxy_;
};

// Clients of this process pass the client check; the check itself is tested with the real
// program and signed clients.
class ConnectedServiceTest : public HelperTest {
  protected:
    quorvex::HelperConfiguration configure(quorvex::HelperConfiguration c) override {
        c.clientCheck = [](const platform::XPCConnection&, const std::string&) { return true; };
        return c;
    }
    void SetUp() override {
        HelperTest::SetUp();
        platform::Error error;
        ASSERT_TRUE(helper().resumeListener(&error)) << error.localizedDescription;
    }
    void TearDown() override {
        platform::setSafeRemoveStepHook(nullptr);
        HelperTest::TearDown();
    }
};

TEST_F(ConnectedServiceTest, StopFromAnotherConnectionStopsARunningRequestBeforeItsNextEntry) {
    writeFile("/Users/alice/a", "a");
    writeFile("/Users/alice/b", "b");
    writeFile("/Users/alice/c", "c");
    std::atomic<bool> reachedA{false}, stopSeen{false};
    platform::setSafeRemoveStepHook([&](const std::string& path) {
        if (path == "/Users/alice/a") {
            reachedA = true;
            eventually([&] { return stopSeen.load(); });
        }
        return 0;
    });
    Client running, other;
    Replies replies;
    running.operation(
        {{"/Users/alice/a", {1, 2}}, {"/Users/alice/b", {3, 4}}, {"/Users/alice/c", {5, 6}}}, 1, 30,
        &replies);
    ASSERT_TRUE(eventually([&] { return reachedA.load(); }));
    other.operation({}, -1, 0);
    // The version comes back after the stop code was handled on that connection.
    ASSERT_TRUE(other.version());
    EXPECT_TRUE(helper().isStopped());
    stopSeen = true;
    ASSERT_TRUE(replies.waitForCount(1));
    Reply r = replies.only();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.moduleIndex, 30);
    EXPECT_EQ(r.entry("/Users/alice/a"), (std::vector<Int>{1, 2, 1}));
    EXPECT_EQ(r.entry("/Users/alice/b"), (std::vector<Int>{3, 4, 7}));
    EXPECT_EQ(r.entry("/Users/alice/c"), (std::vector<Int>{5, 6, 7}));
    EXPECT_TRUE(exists("/Users/alice/b"));
    EXPECT_TRUE(exists("/Users/alice/c"));

    // Start again, from the first connection: the flag is one for all.
    running.operation({}, -2, 0);
    ASSERT_TRUE(running.version());
    EXPECT_FALSE(helper().isStopped());
}

// A Delete whose reply is past what one frame may carry is answered in parts, every entry
// saying what became of it, and the connection goes on. 85 000 entries of two numbers are
// about the most one request frame carries; a request past its frame (100 000 such entries) is
// refused by the client before anything is sent, and nothing of it is done.
TEST_F(ConnectedServiceTest, ADeleteWhoseReplyIsPastOneFrameIsAnswered) {
    constexpr int kPaths = 85000, kPresent = 20;
    const std::string folder = "/Users/alice/gone/";
    quorvex::OperationFolders folders;
    for (int i = 0; i < kPaths; ++i) folders[folder + std::to_string(i)] = {i, 0};
    for (int i = 0; i < kPresent; ++i) writeFile(folder + std::to_string(i * 4000), "x");
    Client client;
    Replies replies;
    client.operation(folders, 1, 9, &replies);
    // Answered, or the connection broke: a guard against a hang only.
    bool answered = false;
    for (int second = 0; second < 600 && !answered && client.errorCount() == 0; ++second)
        answered = replies.signal->waitFor([&] { return !replies.all->empty(); },
                                           std::chrono::seconds(1));
    ASSERT_TRUE(answered) << client.lastError();
    Reply r = replies.only();
    EXPECT_EQ(r.moduleIndex, 9);
    ASSERT_EQ(r.resultMap.size(), size_t(kPaths));
    for (int i = 0; i < kPresent; ++i) {
        EXPECT_EQ(r.entry(folder + std::to_string(i * 4000)), (std::vector<Int>{i * 4000, 0, 1}));
        EXPECT_FALSE(exists(folder + std::to_string(i * 4000)));
    }
    EXPECT_EQ(r.entry(folder + "84999"), (std::vector<Int>{84999, 0, 3}));
    EXPECT_TRUE(client.version());

    for (int i = kPaths; i < 100000; ++i) folders[folder + std::to_string(i)] = {i, 0};
    writeFile(folder + "0", "x");
    Replies refused;
    client.operation(folders, 1, 9, &refused);
    ASSERT_TRUE(eventually([&] { return client.errorCount() == 1; }));
    EXPECT_EQ(refused.count(), 0u);
    EXPECT_TRUE(exists(folder + "0"));
    EXPECT_TRUE(client.version());
}

TEST_F(ConnectedServiceTest, OneClientLeavingDoesNotCutAnotherOffAndTheLastEndsTheProcess) {
    writeFile("/Users/alice/a", "a");
    writeFile("/Users/alice/b", "b");
    std::atomic<bool> reachedA{false};
    platform::setSafeRemoveStepHook([&](const std::string& path) {
        if (path == "/Users/alice/a") {
            reachedA = true;
            eventually([&] { return helper().openConnections() == 1; });
        }
        return 0;
    });
    auto running = std::make_unique<Client>();
    auto leaving = std::make_unique<Client>();
    ASSERT_TRUE(leaving->version());
    Replies replies;
    running->operation({{"/Users/alice/a", {1, 2}}, {"/Users/alice/b", {3, 4}}}, 1, 2, &replies);
    ASSERT_TRUE(eventually([&] { return reachedA.load(); }));
    EXPECT_EQ(helper().openConnections(), 2);
    leaving.reset();
    ASSERT_TRUE(replies.waitForCount(1));
    Reply r = replies.only();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.entry("/Users/alice/b"), (std::vector<Int>{3, 4, 1}));
    EXPECT_FALSE(exists("/Users/alice/b"));
    EXPECT_TRUE(seen->exitStatuses().empty());

    running.reset();
    ASSERT_TRUE(seen->waitFor([&] { return !seen->exits.empty(); }));
    EXPECT_TRUE(eventually([&] { return helper().runningRequests() == 0; }));
    EXPECT_EQ(seen->exitStatuses(), (std::vector<int>{1}));
}

// Nobody is left to answer once a client has gone: the countdowns of its requests end with it
// instead of holding the service's memory for their remaining ticks.
TEST_F(ConnectedServiceTest, TheCountdownsOfADepartedClientEndWithIt) {
    platform::test::VirtualTimeScope virtualTime;
    auto client = std::make_unique<Client>();
    Replies replies;
    client->operation({}, 1, 4, &replies);
    ASSERT_TRUE(replies.waitForCount(1));
    client.reset();
    ASSERT_TRUE(eventually([&] { return helper().openConnections() == 0; }));
    // A countdown of the same ticks, started later, runs its course meanwhile.
    auto reference = quorvex::TimeCountdown::make(5.0);
    reference->startTimeOut(20, [](Int) {});
    ASSERT_TRUE(platform::test::pumpUntil([&] { return reference->hasEnded(); }, 200));
    EXPECT_FALSE(seen->logged("helpTool20"));
    EXPECT_EQ(replies.count(), 1u);
}

TEST_F(ConnectedServiceTest, QuitAndExitWithCodeEndTheProcessWithTheirStatus) {
    Client client;
    ASSERT_TRUE(client.version());
    client.operation({}, 140, 0);
    client.send(quorvex::kExitWithCodeSelector, {PlistValue(platform::Int64(3))});
    ASSERT_TRUE(seen->waitFor([&] { return seen->exits.size() == 2; }));
    EXPECT_EQ(seen->exitStatuses(), (std::vector<int>{0, 3}));
    EXPECT_TRUE(seen->logged("exit with code 3"));
}

// A dictionary that does not map strings to arrays of integers is refused with a failure
// reply where the code replies at all; the connection and the service go on.
TEST_F(ConnectedServiceTest, MalformedRequestIsRefusedAndTheConnectionStays) {
    writeFile("/Users/alice/a", "a");
    Client client;
    platform::PlistDict bad;
    bad.set("/Users/alice/a",
            PlistValue(PlistArray{PlistValue(platform::Int64(1)), PlistValue("2")}));
    platform::PlistDict notArray;
    notArray.set("/Users/alice/a", PlistValue(platform::Int64(1)));
    struct Case {
        platform::PlistDict dict;
        Int type;
        bool replies;
    } cases[] = {{bad, 1, true}, {notArray, 2, true}, {bad, 4, true}, {bad, 130, false}};
    for (const auto& c : cases) {
        Replies replies;
        client.sendRaw(c.dict, c.type, 6, &replies);
        // The version comes after the operation on the same connection.
        ASSERT_TRUE(client.version()) << c.type;
        ASSERT_EQ(replies.count(), c.replies ? 1u : 0u) << c.type;
        if (!c.replies) continue;
        Reply r = replies.only();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.resultMap.empty());
        EXPECT_EQ(r.moduleIndex, 6);
    }
    EXPECT_TRUE(exists("/Users/alice/a"));
    EXPECT_TRUE(seen->exitStatuses().empty());
}

// Stop, start and quit never read the dictionary: what it holds cannot silence them.
TEST_F(ConnectedServiceTest, CodesThatReadNoDictionaryActWhateverItHolds) {
    Client client;
    platform::PlistDict bad;
    bad.set("/Users/alice/a", PlistValue("not numbers"));
    Replies none;
    client.sendRaw(bad, -1, 0, &none);
    ASSERT_TRUE(client.version());
    EXPECT_TRUE(helper().isStopped());
    client.sendRaw(bad, -2, 0, &none);
    ASSERT_TRUE(client.version());
    EXPECT_FALSE(helper().isStopped());
    client.sendRaw(bad, 140, 0, &none);
    ASSERT_TRUE(seen->waitFor([&] { return !seen->exits.empty(); }));
    EXPECT_EQ(seen->exitStatuses(), std::vector<int>{0});
    EXPECT_EQ(none.count(), 0u);
}

// A key of any bytes reaches the service and its answer comes back under the same bytes; a NUL
// inside a key is refused, never cut short into another path.
TEST_F(ConnectedServiceTest, KeysOfAnyBytesAreAnsweredAndANulInsideIsRefused) {
    const std::string odd = "/Users/alice/bad\xFF name";
    const std::string withNul("/Users/alice/dir\0zzz/b", 22);
    writeFile(odd, "x");
    writeFile("/Users/alice/dir/b", "keep");
    Client client;
    Replies replies;
    client.operation({{odd, {1, 2}}, {withNul, {3, 4}}}, 1, 5, &replies);
    ASSERT_TRUE(replies.waitForCount(1));
    Reply r = replies.only();
    EXPECT_EQ(r.entry(odd), (std::vector<Int>{1, 2, 1}));
    EXPECT_EQ(r.entry(withNul), (std::vector<Int>{3, 4, 3}));
    EXPECT_FALSE(exists(odd));
    EXPECT_EQ(read("/Users/alice/dir/b"), "keep");
}

TEST_F(ConnectedServiceTest, EndpointAndVersionOverTheWire) {
    Client client;
    auto version = client.version();
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, helper().version());
}

// The real client check: this test program carries no signature, so it is refused, hears why,
// and the service goes on serving.
class ClientCheckTest : public HelperTest {
  protected:
    void SetUp() override {
        HelperTest::SetUp();
        ASSERT_TRUE(helper().resumeListener());
    }
};

TEST_F(ClientCheckTest, UnsignedClientIsRefusedWithTheReasonAndTheServiceKeepsRunning) {
    const std::string anchors = host(platform::kCodeSigningAnchorsPath);
    struct Case {
        const char* what;
        bool trustedKey;
        std::string told;
    } cases[] = {
        {"no anchors file", false, "no trusted anchors at " + anchors},
        {"anchors, and a program signed by none", true, "code identity does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.trustedKey) {
            auto key = platform::generateCodeSigningKey();
            ASSERT_TRUE(key);
            mkdir("/Library/Security");
            chmod("/Library", 0755);
            chmod("/Library/Security", 0755);
            writeFile(platform::kCodeSigningAnchorsPath,
                      platform::codeSigningAnchorsPlist({{key->publicKey, true, false}}));
            chmod(platform::kCodeSigningAnchorsPath, 0644);
        }
        Client client;
        // The refusal comes before any message is read: the message fails, with the reason.
        EXPECT_FALSE(client.version());
        EXPECT_EQ(client.errorCount(), 1);
        EXPECT_EQ(client.lastError(), c.told);
    }
    EXPECT_EQ(helper().openConnections(), 0);
    EXPECT_TRUE(seen->exitStatuses().empty());
}

// An account the service does not act for is told so, before any code check.
class UserCheckTest : public HelperTest {
  protected:
    quorvex::HelperConfiguration configure(quorvex::HelperConfiguration c) override {
        c.clientCheck = [this](const platform::XPCConnection&, const std::string&) {
            codeChecks++;
            return true;
        };
        c.userCheck = [](const platform::XPCConnection&, std::string* why) {
            *why = "uid 4242 is not an administrator";
            return false;
        };
        return c;
    }
    void SetUp() override {
        HelperTest::SetUp();
        ASSERT_TRUE(helper().resumeListener());
    }
    std::atomic<int> codeChecks{0};
};

TEST_F(UserCheckTest, AnAccountThatIsNoAdministratorHearsSo) {
    Client client;
    EXPECT_FALSE(client.version());
    EXPECT_EQ(client.lastError(), "not an administrator");
    EXPECT_EQ(codeChecks.load(), 0);
    EXPECT_TRUE(seen->logged("refused a client (pid " + std::to_string(::getpid()) +
                             "): uid 4242 is not an administrator"));
}

}  // namespace
}  // namespace quorvextest
