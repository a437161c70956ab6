#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Corvane/SerialGCDService.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "Tessaly/Units/TerminalUtils.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"

using namespace tessaly;
using State = SuperScanService::ScanState;
using Int = platform::Int;

namespace {

// Where a run calls finish. The waits are guards against a hang, not measurements.
class FinishLog {
  public:
    TerminalUtils::Finish recorder() {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(m_);
            texts_.push_back(text);
            cv_.notify_all();
        };
    }
    bool waitForCalls(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return texts_.size() >= n; });
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(m_);
        return texts_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
};

class TerminalUtilsStreamTest : public testsupport::TempRootTest {
  protected:
    static constexpr Int kFeature = 9101;

    void SetUp() override {
        TempRootTest::SetUp();
        savedStatus_ = SuperScanService::scanStatus();
        SuperScanService::setScanStatus(std::map<Int, Int>{});
        thread_ = std::make_shared<platform::SerialGCDService>();
    }
    void TearDown() override {
        SuperScanService::setScanStatus(savedStatus_);
        TempRootTest::TearDown();
    }

    // Lets a wrong late call of finish show up: a run's termination task is handed to the
    // runner from the thread that reaps the child, after the streamed call has returned.
    void settle() {
        for (int i = 0; i < 10; ++i) {
            thread_->syncRun([] {}, [](auto) {});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A tool that prints a line every 50 ms (for at most 20 s, then "END"), and on SIGINT
    // writes the marker file, prints once more and exits.
    void writeSteadyTool() {
        writeTool("/usr/bin/steady",
                  "trap 'echo trapped > \"$1\"; echo after; exit 0' INT\n"
                  "touch \"$2\"\n"
                  "i=0\n"
                  "while [ $i -lt 400 ]; do echo line $i; i=$((i+1)); sleep 0.05; done\n"
                  "echo END\n");
    }

    std::map<Int, Int> savedStatus_;
    std::shared_ptr<platform::SerialGCDService> thread_;
};

// Whether a process runs (a zombie waiting for its parent does not).
bool running(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A tool still going at its deadline is ended with what it started, gives nothing, and is named
// among the tools that did not answer; one that ends in time is not. The deadline is the
// process's setting.
TEST_F(TerminalUtilsStreamTest, AToolPastItsDeadlineIsEndedAndNamed) {
    struct Deadline {
        ~Deadline() {
            TerminalUtils::setToolDeadline(TerminalUtils::defaultToolDeadline);
            TerminalUtils::clearTimedOutTools();
        }
    } restore;
    EXPECT_EQ(TerminalUtils::toolDeadline(), std::chrono::seconds(60));
    TerminalUtils::setToolDeadline(std::chrono::milliseconds(300));
    TerminalUtils::clearTimedOutTools();
    // The script's child keeps the output open: it must go with the script.
    writeTool("/usr/bin/hang", "echo partial\nsleep 600 &\necho $! > \"$1\"\nwait\n");
    writeTool("/usr/bin/quick", "echo done\n");
    const std::string pids = host("/pids");

    const auto outcome = TerminalUtils::run("/usr/bin/hang", {pids});
    EXPECT_TRUE(outcome.launched);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_FALSE(outcome.answered());
    EXPECT_EQ(outcome.text, "");
    EXPECT_EQ(TerminalUtils::runTerminal("/usr/bin/quick", {}), "done\n");
    FinishLog log;
    TerminalUtils::realTimeRunTerminal("/usr/bin/hang", {pids}, thread_, log.recorder());
    ASSERT_TRUE(log.waitForCalls(1));
    EXPECT_EQ(log.texts(), std::vector<std::string>{""});
    std::optional<TerminalUtils::Outcome> streamed;
    std::mutex m;
    TerminalUtilsClass(kFeature).realTimeRunTerminal("/usr/bin/hang", {pids}, thread_,
                                                     [&](const TerminalUtils::Outcome& o) {
                                                         std::lock_guard<std::mutex> lock(m);
                                                         streamed = o;
                                                     });
    settle();
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_TRUE(streamed);
        EXPECT_TRUE(streamed->timedOut);
    }
    EXPECT_EQ(TerminalUtils::timedOutTools(), std::vector<std::string>{"/usr/bin/hang"});
    EXPECT_EQ(TerminalUtils::timeoutText("/usr/bin/hang"),
              "/usr/bin/hang did not answer within 0.3 s");
    // The sleeping child of the last run is gone too.
    const std::string child = read("/pids");
    ASSERT_FALSE(child.empty());
    EXPECT_TRUE(testsupport::eventually([&] { return !running(std::stol(child)); }));
}

TEST_F(TerminalUtilsStreamTest, FinishGetsTheWholeOutputOnce) {
    struct Case {
        const char* name;
        std::string script;
        std::string expected;
    } cases[] = {
        {"silent", "exit 0\n", ""},
        {"lines", "echo one; sleep 0.05; echo two; exit 4\n", "one\ntwo\n"},
        {"not UTF-8", "printf 'ok\\377\\n'\n", ""},
        // Characters cut between writes, the last one at the very end of the output.
        {"split characters",
         "printf 'caf\\303'; sleep 0.1; printf '\\251 '; sleep 0.1; printf '\\360\\237'; "
         "sleep 0.1; printf '\\230\\200'\n",
         "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        writeTool("/usr/bin/tool", c.script);
        for (bool instance : {false, true}) {
            FinishLog log;
            if (instance)
                TerminalUtilsClass(kFeature).realTimeRunTerminal("/usr/bin/tool", {}, thread_,
                                                                 log.recorder());
            else
                TerminalUtils::realTimeRunTerminal("/usr/bin/tool", {}, thread_, log.recorder());
            ASSERT_TRUE(log.waitForCalls(1)) << c.name;
            settle();
            EXPECT_EQ(log.texts(), std::vector<std::string>{c.expected})
                << c.name << (instance ? " (instance)" : "");
        }
    }
}

TEST_F(TerminalUtilsStreamTest, LargeOutputKeepsItsTail) {
    // Written just before the exit: the child is often gone before an output event has
    // delivered the last piece, so several runs are made.
    writeTool("/usr/bin/big",
              "head -c 262143 /dev/zero | tr '\\000' x; printf '\\303'; printf '\\251TAIL'\n");
    for (int run = 0; run < 12; ++run) {
        FinishLog log;
        TerminalUtils::realTimeRunTerminal("/usr/bin/big", {}, thread_, log.recorder());
        ASSERT_TRUE(log.waitForCalls(1));
        auto texts = log.texts();
        ASSERT_EQ(texts.size(), 1u);
        ASSERT_EQ(texts[0].size(), 262143u + 6) << "run " << run;
        EXPECT_EQ(texts[0].substr(262143), "\xC3\xA9TAIL");
    }
    settle();
}

TEST_F(TerminalUtilsStreamTest, AToolThatCannotStartFinishesOnceWithTheEmptyText) {
    writeFile("/usr/bin/plain", "not a program");
    for (const char* path : {"/usr/bin/missing", "/usr/bin/plain", "relative"}) {
        FinishLog a, b;
        TerminalUtils::realTimeRunTerminal(path, {}, thread_, a.recorder());
        TerminalUtilsClass(kFeature).realTimeRunTerminal(path, {}, thread_, b.recorder());
        settle();
        EXPECT_EQ(a.texts(), std::vector<std::string>{""}) << path;
        EXPECT_EQ(b.texts(), std::vector<std::string>{""}) << path;
    }
}

TEST_F(TerminalUtilsStreamTest, AStoppedFeatureInterruptsItsToolAndFinishesOnce) {
    writeSteadyTool();
    const std::string marker = host("/trapped");
    const std::string started = host("/started");

    std::thread runner;
    FinishLog log;
    TerminalUtilsClass utils(kFeature);
    runner = std::thread([&] {
        utils.realTimeRunTerminal("/usr/bin/steady", {marker, started}, thread_, log.recorder());
    });
    // Stop once the tool runs and prints.
    for (int i = 0; i < 3000 && !exists("/started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists("/started"));
    SuperScanService::setScanStatus(kFeature, State::suspend);

    ASSERT_TRUE(log.waitForCalls(1));
    runner.join();  // returns only once the child has exited
    settle();
    EXPECT_EQ(log.texts(), std::vector<std::string>{""});
    EXPECT_EQ(read("/trapped"), "trapped\n");  // it was SIGINT that ended it
}

// The feature index is read at each output: a run started for another feature is interrupted
// once it is pointed at the stopped one.
TEST_F(TerminalUtilsStreamTest, AChangedFeatureIndexCountsFromTheNextOutput) {
    writeSteadyTool();
    SuperScanService::setScanStatus(kFeature, State::suspend);
    FinishLog log;
    TerminalUtilsClass utils(kFeature + 1);
    std::thread runner([&] {
        utils.realTimeRunTerminal("/usr/bin/steady", {host("/trapped"), host("/started")}, thread_,
                                  log.recorder());
    });
    for (int i = 0; i < 3000 && !exists("/started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists("/started"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(log.texts().empty());
    utils.setFeatureIndex(kFeature);

    ASSERT_TRUE(log.waitForCalls(1));
    runner.join();
    settle();
    EXPECT_EQ(log.texts(), std::vector<std::string>{""});
    EXPECT_EQ(read("/trapped"), "trapped\n");
}

TEST_F(TerminalUtilsStreamTest, OnlyTheOwnFeaturesSuspendInterrupts) {
    writeTool("/usr/bin/few",
              "trap 'echo trapped > \"$1\"; exit 0' INT\n"
              "echo one; sleep 0.05; echo two; sleep 0.05; echo three\n");
    struct Case {
        const char* name;
        std::map<Int, Int> table;
    } cases[] = {
        {"no entry", {}},
        {"end", {{kFeature, SuperScanService::rawValue(State::end)}}},
        {"start", {{kFeature, SuperScanService::rawValue(State::start)}}},
        {"another feature stopped", {{kFeature + 1, SuperScanService::rawValue(State::suspend)}}},
    };
    for (const auto& c : cases) {
        SuperScanService::setScanStatus(c.table);
        FinishLog log;
        TerminalUtilsClass(kFeature).realTimeRunTerminal("/usr/bin/few", {host("/trapped")},
                                                         thread_, log.recorder());
        ASSERT_TRUE(log.waitForCalls(1)) << c.name;
        settle();
        EXPECT_EQ(log.texts(), std::vector<std::string>{"one\ntwo\nthree\n"}) << c.name;
        EXPECT_FALSE(exists("/trapped")) << c.name;
    }
    // The static runner has no feature to look at.
    SuperScanService::setScanStatus(kFeature, State::suspend);
    FinishLog log;
    TerminalUtils::realTimeRunTerminal("/usr/bin/few", {host("/trapped")}, thread_, log.recorder());
    ASSERT_TRUE(log.waitForCalls(1));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"one\ntwo\nthree\n"});
}

TEST_F(TerminalUtilsStreamTest, AStoppedRunnerNeitherBlocksTheToolNorCallsFinish) {
    // Every task is refused: the output must still be drained, or the child never exits.
    writeTool("/usr/bin/big", "head -c 1048576 /dev/zero | tr '\\000' x\n");
    thread_->stop();
    FinishLog log;
    TerminalUtils::realTimeRunTerminal("/usr/bin/big", {}, thread_, log.recorder());
    TerminalUtilsClass(kFeature).realTimeRunTerminal("/usr/bin/big", {}, thread_, log.recorder());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(TerminalUtilsStreamTest, RunsFromSeveralThreadsOnOneRunnerKeepTheirOwnOutput) {
    writeTool("/usr/bin/echoer",
              "i=0; while [ $i -lt 2000 ]; do printf '%s\\n' \"$1\"; i=$((i+1)); done\n");
    constexpr int kRuns = 6;
    std::vector<FinishLog> logs(kRuns);
    std::vector<std::thread> threads;
    for (int r = 0; r < kRuns; ++r) {
        threads.emplace_back([&, r] {
            TerminalUtilsClass(kFeature).realTimeRunTerminal(
                "/usr/bin/echoer", {"run" + std::to_string(r)}, thread_, logs[r].recorder());
        });
    }
    for (auto& t : threads) t.join();
    for (int r = 0; r < kRuns; ++r) {
        ASSERT_TRUE(logs[r].waitForCalls(1));
        std::string expected;
        for (int i = 0; i < 2000; ++i) expected += "run" + std::to_string(r) + "\n";
        EXPECT_EQ(logs[r].texts(), std::vector<std::string>{expected}) << r;
    }
}

}  // namespace
