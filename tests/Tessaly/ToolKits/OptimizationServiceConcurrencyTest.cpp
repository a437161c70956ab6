/*
 * Checks the numbering of the operations, the shared service object, and how the DNS and Spotlight
 * tasks turn a helper's answer into a single completion call. Each case sets whether the client
 * hands out the proxy and how the proxy answers, starts one task, and then waits on a Completion
 * that has noted the call count, the thread and the values. The client and the proxy keep their
 * settings from one case to the next, so a case sets both before it starts its task.
 */
#include <thread>

#include "MaintenanceFixture.h"
#include "Tessaly/ToolKits/OptimizationService.h"

namespace maintenancetest {
namespace {

using tessaly::OptimizationService;
using TaskDone = Completion<bool, std::string>;
using ID = OptimizationService::OptimizationID;

class OptimizationServiceTest : public MaintenanceFixture {};

TEST_F(OptimizationServiceTest, OperationNumbersAndTheSharedInstance) {
    for (Int raw : {0, 5, -1}) EXPECT_FALSE(OptimizationService::OptimizationIDFromRawValue(raw));
    EXPECT_EQ(OptimizationService::OptimizationIDFromRawValue(1), ID::CleanDNS);
    EXPECT_EQ(OptimizationService::OptimizationIDFromRawValue(2), ID::RebuildSpotlight);
    EXPECT_EQ(OptimizationService::OptimizationIDFromRawValue(3), ID::Clean);
    EXPECT_EQ(OptimizationService::OptimizationIDFromRawValue(4), ID::Move);
    // Both threads ask for the instance at about the same time. The joins come before the
    // comparison, so a and b are read only after their writers have ended.
    std::shared_ptr<OptimizationService> a, b;
    std::thread ta([&] { a = OptimizationService::shard(); });
    std::thread tb([&] { b = OptimizationService::shard(); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, OptimizationService::shard());
}

TEST_F(OptimizationServiceTest, TasksReportTheHelpersVerdict) {
    struct Case {
        const char* name;
        bool helper;
        Proxy::Mode mode;
        bool ok;
        tessaly::Int32 code;
        bool expectedOk;
        std::string text;
        bool synchronous;
    };
    for (bool dns : {true, false}) {
        for (const Case& c : std::vector<Case>{
                 {"success", true, Proxy::Mode::answerFromThread, true, 0, true, "", false},
                 {"failure code 6", true, Proxy::Mode::answerFromThread, false, 6, false,
                  "error code:6", false},
                 {"no helper", false, Proxy::Mode::answer, true, 0, false,
                  "Privilege Install Fail!", true},
                 {"connection broke", true, Proxy::Mode::drop, true, 0, false,
                  "Privilege Install Fail!", false},
             }) {
            SCOPED_TRACE(std::string(dns ? "dns: " : "spotlight: ") + c.name);
            if (c.helper)
                client_->give(proxy_);
            else
                client_->refuse("the message is not passed on");
            proxy_->setMode(c.mode);
            proxy_->setAnswer(c.ok, std::nullopt, c.code);
            // The proxy's list of requests grows over the cases, so only the difference counts:
            // one request with a helper, none when the client refuses.
            const size_t before = proxy_->requests().size();
            TaskDone done;
            auto finish = [&](bool ok, const std::string& text) { done.set(ok, text); };
            if (dns)
                OptimizationService::shard()->cleanDNS(finish);
            else
                OptimizationService::shard()->rebuildSpotlight(finish);
            // With no helper the failure has to arrive inside the call itself, so the count is
            // read before any wait.
            if (c.synchronous) {
                EXPECT_EQ(done.calls(), 1) << "before the call returns";
            }
            ASSERT_TRUE(done.wait());
            EXPECT_EQ(done.calls(), 1);
            EXPECT_EQ(done.values(), std::make_tuple(c.expectedOk, c.text));
            // The completion runs on the very thread the proxy answered from, so a caller cannot
            // expect it on the main queue.
            if (c.mode == Proxy::Mode::answerFromThread) {
                EXPECT_EQ(done.thread(), proxy_->answerThread());
            }
            EXPECT_EQ(proxy_->requests().size() - before, c.helper ? 1u : 0u);
        }
    }
    // No bundle identifier: no service name to ask for.
    setBundleIdentifier(std::nullopt);
    client_->give(proxy_);
    // An unchanged count shows that the task gives up before it asks the client for anything,
    // although a working proxy is on offer.
    const size_t asked = client_->asked().size();
    TaskDone done;
    OptimizationService::shard()->cleanDNS([&](bool ok, const std::string& t) { done.set(ok, t); });
    EXPECT_EQ(done.values(), std::make_tuple(false, std::string("Privilege Install Fail!")));
    EXPECT_EQ(client_->asked().size(), asked);
}

}  // namespace
}  // namespace maintenancetest
