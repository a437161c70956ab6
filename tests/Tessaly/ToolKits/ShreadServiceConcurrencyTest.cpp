/*
 * Runs the shred service under parallel load and checks two things: that simultaneous runs on one
 * object each get their own complete report, and that the number of files open for overwriting
 * stays bounded. The first test starts its runs from separate threads, then waits for the reports
 * before reading the results. The second counts open and close steps through a hook while a single
 * run works.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/System/Processors.h"
#include "Tessaly/ToolKits/ShreadService.h"
#include "tests/Tessaly/ToolKits/ShredFixture.h"

namespace shredtest {
namespace {

using platform::OverwriteStep;

class ShreadServiceConcurrencyTest : public ShredTest {
  protected:
    // The helper's part of a successful answer: what it was asked to shred is gone.
    void helperRemovesWhatItWasAsked() {
        // Only the keys of the request are used. unlink removes files, not directories, so a
        // folder named here would stay.
        helper_->setOnRequest([](const PlistDict& request) {
            for (const auto& [path, entry] : request) ::unlink(platform::toHostPath(path).c_str());
        });
    }
};

// Several runs of one object at once, from several threads, each with own and foreign items,
// files and folders; every proxy access and every report crosses threads.
TEST_F(ShreadServiceConcurrencyTest, RunsOfOneObjectFromSeveralThreads) {
    helperRemovesWhatItWasAsked();
    constexpr int kRuns = 4, kFiles = 12, kFolderFiles = 20;
    std::vector<std::vector<std::string>> lists(kRuns);
    for (int r = 0; r < kRuns; ++r) {
        const std::string base = doc("run" + std::to_string(r));
        for (int f = 0; f < kFiles; ++f) {
            std::string p = base + "-file" + std::to_string(f);
            writeFile(p, std::string(static_cast<size_t>(100 + f), 'f'));
            // Marks files 0, 4 and 8, so a run mixes 3 foreign files with 9 others.
            if (f % 4 == 0) foreign(p);
            lists[r].push_back(p);
        }
        for (int f = 0; f < kFolderFiles; ++f) {
            std::string p = base + "/d" + std::to_string(f % 3) + "/item" + std::to_string(f);
            writeFile(p, std::string(static_cast<size_t>(50 + f), 'i'));
            // Items 0, 5, 10 and 15 fall into d0, d2, d1 and d0, so each subfolder holds a foreign
            // item.
            if (f % 5 == 0) foreign(p);
        }
        // The folder goes in as one entry, which makes 13 per list; its 20 items are not expected
        // in the report.
        lists[r].push_back(base);
    }

    std::mutex m;
    std::vector<Outcome> outcomes(kRuns);
    std::atomic<int> finished{0};
    std::vector<std::thread> callers;
    for (int r = 0; r < kRuns; ++r)
        callers.emplace_back([&, r] {
            service_.shred(urls(lists[r]), [&, r](bool flag, const Report& report) {
                std::lock_guard<std::mutex> lock(m);
                outcomes[r] = {true, 1, flag, report, platform::isMainThread()};
                // Counted after the outcome is stored, so once the count reaches kRuns the results
                // can be read without the lock.
                ++finished;
            });
        });
    // Joining shows only that the shred calls returned; the reports are awaited separately below.
    for (auto& t : callers) t.join();
    ASSERT_TRUE(platform::test::pumpUntil([&] { return finished == kRuns; }, 60));

    for (int r = 0; r < kRuns; ++r) {
        SCOPED_TRACE(r);
        EXPECT_TRUE(outcomes[r].onMainThread);
        EXPECT_TRUE(outcomes[r].flag);
        EXPECT_EQ(outcomes[r].report.size(), lists[r].size());
        for (const auto& p : lists[r]) {
            EXPECT_EQ(outcomes[r].report[p], ok()) << p;
            EXPECT_FALSE(exists(p)) << p;
        }
    }
    EXPECT_EQ(service_.privilegeHelper(), helper_);
    EXPECT_GE(client_->asked().size(), 1u);
}

// However many items a run has, only a few are overwritten at the same time.
TEST_F(ShreadServiceConcurrencyTest, OnlyAFewOverwritesAreInFlight) {
    // With 8 processors the cap is 8 and 32 files are queued; with one it is 2 and 8.
    const size_t cap = std::max<size_t>(2, platform::availableProcessorCount());
    std::vector<std::string> paths;
    for (size_t i = 0; i < cap * 4; ++i) {
        paths.push_back(doc("many/f" + std::to_string(i)));
        writeFile(paths.back(), std::string(4096, 'x'));
    }
    std::atomic<int> active{0}, most{0};
    platform::setOverwriteStepHook([&](OverwriteStep step, const std::string&, std::int64_t) {
        if (step == OverwriteStep::open) {
            int now = ++active;
            int seen = most.load();
            // A failed exchange reloads seen. If now is 3 and another thread has just stored 4,
            // the loop ends and 4 stays.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
        } else if (step == OverwriteStep::close) {
            --active;
        }
        return 0;
    });
    Outcome out = runHalf(Half::files, paths);
    // The hook refers to this function's local counters, so it must be cleared before they go
    // away.
    platform::setOverwriteStepHook({});
    EXPECT_TRUE(out.flag);
    EXPECT_EQ(out.report.size(), paths.size());
    // Shows that the hook ran; a count of zero would satisfy the upper bound too.
    EXPECT_GE(most.load(), 1);
    EXPECT_LE(static_cast<size_t>(most.load()), cap);
}

}  // namespace
}  // namespace shredtest
