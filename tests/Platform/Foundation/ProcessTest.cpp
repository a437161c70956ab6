#include "Platform/Foundation/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "tests/support/NullDevice.h"
#include "tests/support/TempRoot.h"

using platform::Error;
using platform::FileHandle;
using platform::Pipe;
using platform::Process;
using platform::runProcess;

namespace {

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_ = std::make_unique<testsupport::TempRoot>();
        root_ = temp_->hostRoot();
    }
    void TearDown() override { temp_.reset(); }

    // Places an executable shell script at a logical path under the root.
    std::string tool(const std::string& name, const std::string& body, mode_t mode = 0755) {
        std::string logical = "/usr/bin/" + name;
        std::string host = root_ + logical;
        {
            std::ofstream out(host, std::ios::binary);
            out << "#!/bin/sh\n" << body << "\n";
        }
        chmod(host.c_str(), mode);
        return logical;
    }

    static bool reaped(pid_t pid) {
        errno = 0;
        return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
    }

    std::unique_ptr<testsupport::TempRoot> temp_;
    std::string root_;
};

// What the readability and termination handlers of one run collect. Shared so that a handler
// call still running after the test body cannot outlive what it writes to.
struct Collected {
    std::mutex m;
    std::condition_variable cv;
    std::string bytes;
    int readabilityCalls = 0;
    int terminations = 0;
    bool runningAtTermination = true;
    int statusAtTermination = -2;

    template <class Pred>
    void waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return pred(*this); });
    }
};

// Wires a process the way a streamed reader does: every read and append is one step under the
// lock, and the termination step removes the readability handler and drains the pipe to its end.
void stream(Process& p, Pipe& pipe, const std::shared_ptr<Collected>& c) {
    pipe.fileHandleForReading().setReadabilityHandler([c](FileHandle& h) {
        std::lock_guard<std::mutex> lock(c->m);
        c->readabilityCalls++;
        c->bytes += h.availableData();
        c->cv.notify_all();
    });
    p.setTerminationHandler([c, pipe](Process& proc) {
        FileHandle h = pipe.fileHandleForReading();
        h.setReadabilityHandler(nullptr);
        std::lock_guard<std::mutex> lock(c->m);
        c->bytes += h.readDataToEndOfFile();
        c->terminations++;
        c->runningAtTermination = proc.isRunning();
        c->statusAtTermination = proc.terminationStatus();
        c->cv.notify_all();
    });
    p.setStandardOutput(pipe);
}

TEST_F(ProcessTest, RunProcessCollectsOutputAndStatus) {
    ASSERT_EQ(testsupport::nullDeviceProblem(), "");
    std::string big;
    for (int i = 1; i <= 150000; ++i) big += std::to_string(i) + "\n";  // ~1 MiB
    struct Case {
        const char* name;
        std::string body;
        std::string output;
        int status;
    } cases[] = {
        {"silent", "exit 0", "", 0},
        {"status3", "printf 'partial'; exit 3", "partial", 3},
        {"badutf8", "printf 'a\\377\\376b'",
         "a\xff\xfe"
         "b",
         0},
        {"big", "seq 1 150000", big, 0},
        // Standard input is /dev/null: a reader of it ends at once instead of waiting.
        {"stdin", "cat; echo done", "done\n", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runProcess(tool(c.name, c.body), {});
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->output.size(), c.output.size());
        EXPECT_TRUE(r->output == c.output);
    }
}

TEST_F(ProcessTest, ArgumentsReachTheChildVerbatimWithoutAShell) {
    std::string path = tool("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    auto r = runProcess(path, {"two words", "*", "$HOME", "'q\"", "", "; rm -rf /", "-n"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->output, "[two words][*][$HOME]['q\"][][; rm -rf /][-n]");
}

TEST_F(ProcessTest, LaunchPathIsMappedThroughTheRootAndNeverSearched) {
    tool("where", "echo under-root");
    EXPECT_EQ(runProcess("/usr/bin/where", {})->output, "under-root\n");
    // A bare name is not looked up on PATH, even for a tool that exists there.
    auto r = runProcess("sh", {"-c", "echo hi"});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.errorNumber(), 0);
}

TEST_F(ProcessTest, ToolsThatCannotStartFailAsValues) {
    tool("plain", "echo never", 0644);
    std::filesystem::create_directories(root_ + "/usr/bin/folder");
    struct Case {
        const char* path;
        std::vector<std::string> args;
    } cases[] = {
        {"/usr/bin/missing", {}},
        {"/usr/bin/plain", {}},  // not executable
        {"/usr/bin/folder", {}},
        {"usr/bin/plain", {}},  // relative
        {"", {}},
        {"/usr/bin/plain", {std::string("a\0b", 3)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        Pipe pipe;
        Process p;
        p.setLaunchPath(c.path);
        p.setArguments(c.args);
        p.setStandardOutput(pipe);
        bool called = false;
        p.setTerminationHandler([&](Process&) { called = true; });
        Error err;
        EXPECT_FALSE(p.launch(&err));
        EXPECT_NE(err.code, 0);
        EXPECT_FALSE(p.isRunning());
        EXPECT_EQ(p.terminationStatus(), -1);
        p.waitUntilExit();  // returns at once
        // The writing end is closed, so a reader does not wait for a child that never came.
        EXPECT_EQ(pipe.fileHandleForReading().readDataToEndOfFile(), "");
        EXPECT_FALSE(called);
        EXPECT_FALSE(runProcess(c.path, c.args).ok());
    }
}

TEST_F(ProcessTest, SecondLaunchIsRefused) {
    Process p;
    p.setLaunchPath(tool("once", "exit 0"));
    ASSERT_TRUE(p.launch());
    EXPECT_FALSE(p.launch());
    p.waitUntilExit();
    EXPECT_EQ(p.terminationStatus(), 0);
}

TEST_F(ProcessTest, StreamedRunSeesEveryByteOnceAndTheTail) {
    std::string expected;
    for (int i = 1; i <= 150000; ++i) expected += std::to_string(i) + "\n";
    // A euro sign split across two writes with a pause, then a tail with no line feed.
    expected +=
        "abc\xe2\x82\xac"
        "def TAIL";
    std::string path =
        tool("stream", "seq 1 150000; printf 'abc\\342\\202'; sleep 0.1; printf '\\254def TAIL'");

    auto c = std::make_shared<Collected>();
    Process p;
    Pipe pipe;
    p.setLaunchPath(path);
    stream(p, pipe, c);
    ASSERT_TRUE(p.launch());
    pid_t pid = p.processIdentifier();
    EXPECT_GT(pid, 0);
    p.waitUntilExit();
    c->waitFor([](Collected& s) { return s.terminations > 0; });

    std::lock_guard<std::mutex> lock(c->m);
    EXPECT_EQ(c->terminations, 1);
    EXPECT_FALSE(c->runningAtTermination);
    EXPECT_EQ(c->statusAtTermination, 0);
    EXPECT_GT(c->readabilityCalls, 0);
    EXPECT_EQ(c->bytes.size(), expected.size());
    EXPECT_TRUE(c->bytes == expected);
    EXPECT_TRUE(reaped(pid));
}

TEST_F(ProcessTest, TerminationHandlerAloneCanReadWhatTheChildLeftInThePipe) {
    auto c = std::make_shared<Collected>();
    Process p;
    Pipe pipe;
    p.setLaunchPath(tool("short", "printf 'only\\n'; exit 7"));
    p.setStandardOutput(pipe);
    p.setTerminationHandler([c, pipe](Process& proc) {
        std::lock_guard<std::mutex> lock(c->m);
        c->bytes = pipe.fileHandleForReading().readDataToEndOfFile();
        c->terminations++;
        c->statusAtTermination = proc.terminationStatus();
        c->cv.notify_all();
    });
    ASSERT_TRUE(p.launch());
    c->waitFor([](Collected& s) { return s.terminations > 0; });
    std::lock_guard<std::mutex> lock(c->m);
    EXPECT_EQ(c->bytes, "only\n");
    EXPECT_EQ(c->statusAtTermination, 7);
    EXPECT_EQ(p.terminationReason(), Process::TerminationReason::exit);
}

TEST_F(ProcessTest, RemovedReadabilityHandlerLeavesLaterOutputInThePipe) {
    std::string go = root_ + "/go";
    std::string path =
        tool("gated", "echo first; while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo second");
    auto c = std::make_shared<Collected>();
    Process p;
    Pipe pipe;
    p.setLaunchPath(path);
    p.setStandardOutput(pipe);
    // The handler removes itself from inside its own call.
    pipe.fileHandleForReading().setReadabilityHandler([c](FileHandle& h) {
        std::lock_guard<std::mutex> lock(c->m);
        c->readabilityCalls++;
        c->bytes += h.availableData();
        if (c->bytes.find('\n') != std::string::npos) h.setReadabilityHandler(nullptr);
        c->cv.notify_all();
    });
    ASSERT_TRUE(p.launch());
    c->waitFor([](Collected& s) { return s.bytes.find('\n') != std::string::npos; });
    std::ofstream(go).put('x');
    p.waitUntilExit();
    std::string rest = pipe.fileHandleForReading().readDataToEndOfFile();
    std::lock_guard<std::mutex> lock(c->m);
    EXPECT_EQ(c->bytes, "first\n");
    EXPECT_EQ(rest, "second\n");
}

TEST_F(ProcessTest, InterruptReachesAChildThatTrapsIt) {
    std::string path =
        tool("trapper",
             "trap 'echo INT' INT\n"
             "i=0; while [ $i -lt 600 ]; do echo tick; sleep 0.05; i=$((i+1)); done");
    auto c = std::make_shared<Collected>();
    Process p;
    Pipe pipe;
    p.setLaunchPath(path);
    stream(p, pipe, c);
    ASSERT_TRUE(p.launch());
    c->waitFor([](Collected& s) { return s.bytes.find("tick") != std::string::npos; });
    p.interrupt();
    c->waitFor([](Collected& s) { return s.bytes.find("INT") != std::string::npos; });
    EXPECT_TRUE(p.isRunning());  // it caught the signal and keeps printing
    p.terminate();
    p.waitUntilExit();
    EXPECT_EQ(p.terminationReason(), Process::TerminationReason::uncaughtSignal);
    EXPECT_EQ(p.terminationStatus(), SIGTERM);
    c->waitFor([](Collected& s) { return s.terminations > 0; });
}

TEST_F(ProcessTest, InterruptEndsAnOrdinaryChild) {
    Pipe pipe;
    Process p;
    p.setLaunchPath(tool("sleeper", "exec sleep 30"));
    p.setStandardOutput(pipe);
    ASSERT_TRUE(p.launch());
    EXPECT_TRUE(p.isRunning());
    // Nothing written yet: the read returns at once with nothing.
    EXPECT_EQ(pipe.fileHandleForReading().availableData(), "");
    EXPECT_FALSE(pipe.fileHandleForReading().atEndOfFile());
    p.interrupt();
    p.waitUntilExit();
    EXPECT_FALSE(p.isRunning());
    EXPECT_EQ(p.terminationReason(), Process::TerminationReason::uncaughtSignal);
    EXPECT_EQ(p.terminationStatus(), SIGINT);
    EXPECT_TRUE(reaped(p.processIdentifier()));
    p.interrupt();  // after the reap: no signal goes anywhere
}

// The termination cleanup kills a child's whole group: only a child that ends with this
// process has one of its own, so nothing else of this process's group is hit.
TEST_F(ProcessTest, ChildThatEndsWithThisProcessLeadsAGroupOfItsOwn) {
    for (bool ends : {false, true}) {
        Process p;
        p.setLaunchPath(tool(ends ? "grouped" : "plain", "exec sleep 30"));
        p.setEndsWithThisProcess(ends);
        ASSERT_TRUE(p.launch());
        const pid_t pid = p.processIdentifier();
        EXPECT_EQ(::getpgid(pid), ends ? pid : ::getpgrp()) << ends;
        p.terminate();
        p.waitUntilExit();
        EXPECT_EQ(p.terminationStatus(), SIGTERM);
    }
}

TEST_F(ProcessTest, ChildIsReapedAndHandledAfterTheCallerLetGo) {
    std::promise<int> statuses[2];
    pid_t pids[2];
    std::string paths[2] = {tool("quick", "exit 4"), tool("slow", "sleep 0.2; exit 5")};
    for (int i = 0; i < 2; ++i) {
        Process p;
        p.setLaunchPath(paths[i]);
        p.setTerminationHandler(
            [&statuses, i](Process& proc) { statuses[i].set_value(proc.terminationStatus()); });
        ASSERT_TRUE(p.launch());
        pids[i] = p.processIdentifier();
    }  // both copies gone, the slow child still running
    EXPECT_EQ(statuses[0].get_future().get(), 4);
    EXPECT_EQ(statuses[1].get_future().get(), 5);
    EXPECT_TRUE(reaped(pids[0]));
    EXPECT_TRUE(reaped(pids[1]));
}

TEST_F(ProcessTest, ChildrenDoNotInheritOtherPipes) {
    // A long-lived child started while a second pipe exists must not hold its writing end,
    // or the second pipe would not end when its own child exits.
    Pipe other;
    Process sleeper;
    sleeper.setLaunchPath(tool("holder", "exec sleep 30"));
    ASSERT_TRUE(sleeper.launch());

    Process writer;
    writer.setLaunchPath(tool("writer", "echo mine"));
    writer.setStandardOutput(other);
    ASSERT_TRUE(writer.launch());
    EXPECT_EQ(other.fileHandleForReading().readDataToEndOfFile(), "mine\n");
    EXPECT_TRUE(sleeper.isRunning());
    EXPECT_TRUE(fcntl(other.fileHandleForReading().fileDescriptor(), F_GETFD) & FD_CLOEXEC);

    sleeper.terminate();
    sleeper.waitUntilExit();
    writer.waitUntilExit();
}

}  // namespace
