/*
 * Runs child processes under thread contention and checks that output, exit status and reaping
 * stay correct. One test runs eight scripts in parallel and compares each output in full; the
 * other queries and signals a child from a second thread while it ends. Both write their scripts
 * under a temporary root and launch them by logical path.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/Process.h"
#include "tests/support/TempRoot.h"

using platform::FileHandle;
using platform::Pipe;
using platform::Process;

namespace {

class ProcessConcurrencyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_ = std::make_unique<testsupport::TempRoot>();
        root_ = temp_->hostRoot();
    }
    void TearDown() override { temp_.reset(); }

    // Scripts are all written before any thread spawns, so no child can inherit a script still
    // open for writing.
    std::string tool(const std::string& name, const std::string& body) {
        std::string logical = "/usr/bin/" + name;
        {
            // The inner scope closes the stream before the path is handed out: executing a file
            // still open for writing fails with ETXTBSY.
            std::ofstream out(root_ + logical);
            out << "#!/bin/sh\n" << body << "\n";
        }
        chmod((root_ + logical).c_str(), 0755);
        return logical;
    }

    std::unique_ptr<testsupport::TempRoot> temp_;
    std::string root_;
};

TEST_F(ProcessConcurrencyTest, ParallelRunsKeepTheirOwnOutput) {
    constexpr int kThreads = 8;
    std::vector<std::string> paths;
    // The index is in every line and in the exit status, so mixed-up runs show: t3 prints line-3-0
    // to line-3-1999 and exits with 3.
    for (int i = 0; i < kThreads; ++i)
        paths.push_back(tool("t" + std::to_string(i),
                             "i=0; while [ $i -lt 2000 ]; do echo line-" + std::to_string(i) +
                                 "-$i; i=$((i+1)); done; exit " + std::to_string(i)));
    std::vector<std::future<void>> runs;
    for (int i = 0; i < kThreads; ++i) {
        // The index is copied because the loop goes on changing it; the paths outlive the threads,
        // which are joined through their futures below.
        runs.push_back(std::async(std::launch::async, [&, i] {
            for (int round = 0; round < 3; ++round) {
                auto r = platform::runProcess(paths[i], {});
                std::string expected;
                for (int k = 0; k < 2000; ++k)
                    expected += "line-" + std::to_string(i) + "-" + std::to_string(k) + "\n";
                ASSERT_TRUE(r.ok()) << r.error().text;
                EXPECT_EQ(r->status, i);
                // Compared as a bool, so a mismatch does not print two texts of over 20 KB.
                EXPECT_TRUE(r->output == expected) << "thread " << i;
            }
        }));
    }
    for (auto& f : runs) f.get();
}

TEST_F(ProcessConcurrencyTest, QueriesAndSignalsRaceTheReaperSafely) {
    std::string path = tool("chatty", "i=0; while [ $i -lt 300 ]; do echo x; i=$((i+1)); done");
    for (int round = 0; round < 10; ++round) {
        Pipe pipe;
        Process p;
        p.setLaunchPath(path);
        p.setStandardOutput(pipe);
        // Shared with the handler, so a call still running at the end of a round has a live
        // counter to add to.
        auto bytes = std::make_shared<std::atomic<size_t>>(0);
        auto done = std::make_shared<std::promise<void>>();
        pipe.fileHandleForReading().setReadabilityHandler(
            [bytes](FileHandle& h) { *bytes += h.availableData().size(); });
        p.setTerminationHandler([done, pipe](Process&) {
            pipe.fileHandleForReading().setReadabilityHandler(nullptr);
            done->set_value();
        });
        ASSERT_TRUE(p.launch());
        std::atomic<bool> stop{false};
        std::thread poker([&] {
            while (!stop) {
                (void)p.isRunning();
                (void)p.terminationStatus();
                // Odd rounds also send signals, so the child may die early; hence no exit status
                // is checked.
                if (round % 2) p.interrupt();
            }
        });
        p.waitUntilExit();
        done->get_future().wait();
        // Stopped only after the exit, so the queries and signals also cover the moment of the
        // reap and the time after it.
        stop = true;
        poker.join();
        errno = 0;
        // ECHILD means that no such child is left to wait for: it has been reaped already.
        EXPECT_EQ(waitpid(p.processIdentifier(), nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

}  // namespace
