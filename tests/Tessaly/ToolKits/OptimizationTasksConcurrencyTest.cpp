#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "MaintenanceFixture.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/FileSystem/TerminationCleanup.h"
#include "Platform/Foundation/HostStatistics.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/Foundation/SystemLog.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "Tessaly/ToolKits/OptimizationService.h"
#include "Tessaly/Units/FreeUpRam.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/MainLoop.h"
#include "tests/support/PermissionStores.h"
#include "tests/support/RecordingWorkspace.h"
#include "tests/support/SqliteDatabase.h"

namespace maintenancetest {
namespace {

using namespace std::string_literals;
using tessaly::CategoryInfomationKind;
using tessaly::FreeUpRamService;
using tessaly::OptimizationService;
using tessaly::PrivacyScanService;
using TaskSting = OptimizationService::OptimizationSting;
using Permission = PrivacyScanService::AppPermissionsName;

constexpr const char* kSupport = "/Users/alice/Library/Application Support/com.example.Cleaner";

class OptimizationTasksTest : public MaintenanceFixture {
  protected:
    void SetUp() override {
        MaintenanceFixture::SetUp();
        // Three blocks above the reserve, whatever the test machine's disk holds.
        platform::setVolumeAvailableBytesForTesting(
            std::optional<std::uint64_t>(OptimizationService::purgeableReserveBytes +
                                         3 * OptimizationService::purgeableBlockBytes + 4096));
    }
    // The three overrides outlive the fixture object, so they are cleared here even when a test
    // stopped at a failed assertion. Otherwise the next test would run with this one's disk
    // figure, file manager or log sink.
    void TearDown() override {
        platform::setVolumeAvailableBytesForTesting(std::nullopt);
        tessaly::setFileManager(nullptr);
        platform::setSystemLogSink(nullptr);
        MaintenanceFixture::TearDown();
    }

    // "Name: value kB" lines; values are multiples of 64 kB, so whole pages on any page size.
    // MemAvailable is MemTotal unless given.
    void meminfo(std::uint64_t totalKB, std::uint64_t activeKB, std::uint64_t inactiveKB,
                 std::uint64_t wiredKB, std::uint64_t freeKB, std::optional<std::uint64_t> zswapKB,
                 std::optional<std::uint64_t> availableKB = {}) {
        std::string text = "MemTotal:       " + std::to_string(totalKB) + " kB\n" +
                           "MemFree:        " + std::to_string(freeKB) + " kB\n" +
                           "MemAvailable:   " + std::to_string(availableKB.value_or(totalKB)) +
                           " kB\n" + "Active:         " + std::to_string(activeKB) + " kB\n" +
                           "Inactive:       " + std::to_string(inactiveKB) + " kB\n" +
                           "Unevictable:    " + std::to_string(wiredKB) + " kB\n";
        // The line is left out altogether without a value, which lets a test tell a missing count
        // from a count of zero.
        if (zswapKB) text += "Zswapped:       " + std::to_string(*zswapKB) + " kB\n";
        writeFile("/proc/meminfo", text);
    }

    // A dd that notes its arguments and, when `writes`, fills its "of=" file with a few KB
    // (following links, as dd does); then it ends as its count was written, or `fails` as on
    // a write error.
    void fakeDD(bool writes, bool fails = false) {
        // Each run appends one line with its arguments joined by spaces, so the number of lines is
        // also the number of runs.
        std::string script = "echo \"$@\" >> '" + host("/dd-calls") + "'\n";
        // The output path is the second argument without its "of=" prefix, so the script relies on
        // "if=" coming first. The root's host path goes in front because the task passes a path as
        // seen inside the root.
        if (writes) script += "head -c 4096 /dev/zero > '" + host("/") + "'\"${2#of=}\"\n";
        // The failure comes after the optional write, so setting both flags gives a dd that leaves
        // a partial file and then exits with status 1.
        if (fails) script += "echo 'dd: error writing: Input/output error' >&2\nexit 1\n";
        writeTool("/bin/dd", script);
    }
    std::vector<std::string> ddCalls() { return testsupport::recordedCalls(root(), "/dd-calls"); }
};

// --- the task list ---

TEST_F(OptimizationTasksTest, TaskListFillsFourThenTheLoginItemsOnTheMainQueue) {
    testsupport::LaunchctlFake launchctl(root());
    auto feature = std::make_shared<FeatureInformation>(
        14, 1, platform::Image(), "Optimization", "",
        std::vector<std::shared_ptr<CategoryInformation>>{}, nullptr, std::any());
    // Two old categories are put in first. The count of four after the call, not six, shows that
    // the scan replaces the list and does not append to it.
    for (int i = 0; i < 2; ++i)
        feature->categoryInfo.push_back(std::make_shared<CategoryInformation>(
            0, 7 + i, "old", platform::Image(), 5, "", 1, std::vector<URL>{}, Entries{}, feature,
            std::any(), 0, false));

    std::vector<float> percents;
    std::vector<bool> listingStarted;  // whether launchctl had run at each percent
    std::vector<size_t> categoriesAtDone;
    // Counts calls of the two callbacks that this scan must leave silent; it has to stay at 0.
    int others = 0;
    std::vector<tessaly::Int64> totals;
    OptimizationService::shard()->scanOptimization(
        feature, {{TaskSting::FreeUpRAM, "ram"}, {TaskSting::LoginItem, "login"}},
        [&](const std::string&, tessaly::Int64) { ++others; },
        [&](float f) {
            percents.push_back(f);
            listingStarted.push_back(!launchctl.calls().empty());
        },
        [&](Int, tessaly::Int64) { ++others; },
        [&](const std::shared_ptr<FeatureInformation>& f, tessaly::Int64 size) {
            categoriesAtDone.push_back(f->categoryInfo.size());
            totals.push_back(size);
        },
        nullptr);
    // Nothing has pumped the main loop yet, so only the four entries filled in during the call
    // itself can be there.
    EXPECT_EQ(feature->categoryInfo.size(), 4u) << "the login items come on the main queue";
    ASSERT_TRUE(platform::test::pumpUntil([&] { return !totals.empty(); }));
    // Runs whatever is still queued, so that a second completion or a late progress call would
    // show up in the checks below.
    platform::test::pumpPending();

    EXPECT_EQ(percents, (std::vector<float>{0.3f, 0.7f, 1.0f}));
    // launchctl had not run at 0.3 or 0.7 but had by 1.0, so the login items are listed between
    // the second and the third progress call.
    EXPECT_EQ(listingStarted, (std::vector<bool>{false, false, true}));
    // One element means one completion call, and its value 5 means the login items were already in
    // the feature when that call was made.
    EXPECT_EQ(categoriesAtDone, std::vector<size_t>{5});
    EXPECT_EQ(totals, std::vector<tessaly::Int64>{0});
    EXPECT_EQ(others, 0);
    struct Expected {
        const char* title;
        CategoryInfomationKind kind;
        const char* description;
    };
    // The order matters, since finderID must equal the index. Tasks missing from the description
    // map, here the middle three, get an empty description.
    const Expected expected[] = {
        {"Free Up RAM", CategoryInfomationKind::FreeUpRAM, "ram"},
        {"Free Up Purgeable Space", CategoryInfomationKind::FreeUpPurgeableSpace, ""},
        {"Speed Up Mail", CategoryInfomationKind::SpeedUpMail, ""},
        {"Clean DNS Cache", CategoryInfomationKind::CleanDNS, ""},
        {"Login Item", CategoryInfomationKind::LoginItem, "login"},
    };
    ASSERT_EQ(feature->categoryInfo.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const auto& c = *feature->categoryInfo[i];
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.title, expected[i].title);
        EXPECT_EQ(c.kind, tessaly::rawValue(expected[i].kind));
        EXPECT_EQ(c.description, expected[i].description);
        EXPECT_EQ(c.finderID(), static_cast<Int>(i));
        EXPECT_EQ(c.state, 1);
        EXPECT_EQ(c.size, 0);
        EXPECT_EQ(c.levelInt, 0);
        EXPECT_EQ(c.featureInfo(), feature);
    }
}

TEST_F(OptimizationTasksTest, TaskListWithoutCallbacksStillFillsTheFeature) {
    testsupport::LaunchctlFake launchctl(root());
    auto feature = std::make_shared<FeatureInformation>(
        14, 1, platform::Image(), "Optimization", "",
        std::vector<std::shared_ptr<CategoryInformation>>{}, nullptr, std::any());
    // With no completion to wait for, the fifth category is the only sign that the queued part has
    // run.
    OptimizationService::shard()->scanOptimization(feature, {}, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    ASSERT_TRUE(platform::test::pumpUntil([&] { return feature->categoryInfo.size() == 5; }));
    EXPECT_EQ(feature->categoryInfo.back()->title, "Login Item");
    // A null feature has nothing to check afterwards; the case passes when the call returns
    // without touching it.
    OptimizationService::shard()->scanOptimization(nullptr, {}, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

// --- purgeable space ---

TEST_F(OptimizationTasksTest, PurgeableSpaceOutcomes) {
    using PurgeableDone = Completion<bool, std::optional<std::string>>;
    struct Case {
        const char* name;
        bool ddWrites;
        bool ddFails;
        bool bundleIdentifier;
        bool supportParent;
        bool ok;
        bool ddRuns;
        std::string text;  // the start of the failure's text, "" for any
    };
    const std::string failed = "/bin/dd failed (status 1)";
    // The failure texts are matched by their start only. When dd ends with status 0 but leaves no
    // file, that is still a failure, because the volume was never filled.
    const Case cases[] = {
        {"dd writes its count and the file goes", true, false, true, true, true, true, ""},
        // What dd did is the failure, not the removal of a file it never made.
        {"dd made no file", false, false, true, true, false, true,
         "/bin/dd ended with status 0 but wrote no /Users/alice/Library/Application "
         "Support/com.example.Cleaner/largefile: the volume was not filled"},
        // A failing dd is the failure, not the removal of a file it never made.
        {"dd fails before writing", false, true, true, true, false, true, failed},
        {"dd fails after writing some: the file goes all the same", true, true, true, true, false,
         true, failed},
        {"no bundle identifier", true, false, false, true, true, true, ""},
        {"the support folder cannot be made", true, false, true, false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record of dd calls and the support folder are cleared for each case, or an earlier
        // case's call would be counted again and its folder would hide a failure to create one.
        root().remove("/dd-calls");
        root().remove("/Users/alice/Library/Application Support");
        // Without this parent the task cannot make its own folder, which shows that it does not
        // create missing parents.
        if (c.supportParent) mkdir("/Users/alice/Library/Application Support");
        setBundleIdentifier(c.bundleIdentifier ? std::optional<std::string>("com.example.Cleaner")
                                               : std::nullopt);
        // Without a bundle identifier the task falls back to a fixed folder name and still
        // succeeds.
        const std::string folder =
            std::string("/Users/alice/Library/Application Support/") +
            (c.bundleIdentifier ? "com.example.Cleaner" : "com.cleanpurgeable");
        fakeDD(c.ddWrites, c.ddFails);
        PurgeableDone done;
        OptimizationService::shard()->cleanPurgeable(
            [&](bool ok, const std::optional<std::string>& text) { done.set(ok, text); });
        ASSERT_TRUE(done.wait());
        auto [ok, text] = done.values();
        EXPECT_EQ(done.calls(), 1);
        // The completion comes on a thread other than the caller's, so the main loop need not be
        // pumped here.
        EXPECT_NE(done.thread(), std::this_thread::get_id());
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_FALSE(text);
        } else {
            ASSERT_TRUE(text);
            EXPECT_FALSE(text->empty());
            // rfind with position 0 tests for a prefix, and an empty expected text matches any
            // message.
            EXPECT_EQ(text->rfind(c.text, 0), 0u) << *text;
        }
        // The folder stays behind after success and failure alike; only the filler inside it is
        // removed.
        EXPECT_EQ(exists(folder), c.supportParent);
        EXPECT_FALSE(exists(folder + "/largefile"));
        if (c.ddRuns) {
            // The count of 3 follows from SetUp: the free space is the reserve plus 3 blocks plus
            // 4096 bytes, and the odd 4096 bytes are rounded away.
            EXPECT_EQ(ddCalls(), std::vector<std::string>{"if=/dev/zero of=" + folder +
                                                          "/largefile bs=512m count=3"});
        } else {
            EXPECT_TRUE(ddCalls().empty());
        }
    }
}

TEST_F(OptimizationTasksTest, PurgeableFillerLinkIsRemovedBeforeDdWrites) {
    writeFile("/Users/alice/Documents/thesis.txt", "my only copy");
    mkdir(kSupport);
    symlink(std::string(kSupport) + "/largefile", "/Users/alice/Documents/thesis.txt");
    // This dd follows links, so if the link were still in place its write would replace the thesis
    // with zeros. The unchanged text below proves that the link itself was removed first, and not
    // its target.
    fakeDD(true);
    Completion<bool, std::optional<std::string>> done;
    OptimizationService::shard()->cleanPurgeable(
        [&](bool ok, const std::optional<std::string>& text) { done.set(ok, text); });
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(std::get<0>(done.values()));
    EXPECT_EQ(read("/Users/alice/Documents/thesis.txt"), "my only copy");
    EXPECT_FALSE(exists(std::string(kSupport) + "/largefile"));
}

TEST_F(OptimizationTasksTest, PurgeableFillStopsAReserveShortOfFull) {
    const std::uint64_t reserve = OptimizationService::purgeableReserveBytes;
    const std::uint64_t block = OptimizationService::purgeableBlockBytes;
    // Whole blocks above the reserve, rounded down: one byte short of a block gives 0, and reserve
    // + 7 * block + 5 gives 7. Free space below the reserve must also give 0, where a plain
    // unsigned subtraction would wrap round to a huge count.
    const std::pair<std::uint64_t, tessaly::Int64> cases[] = {
        {0, 0},
        {reserve, 0},
        {reserve + block - 1, 0},
        {reserve + block, 1},
        {reserve + 7 * block + 5, 7},
        {UINT64_MAX, static_cast<tessaly::Int64>((UINT64_MAX - reserve) / block)},
    };
    for (const auto& [available, blocks] : cases)
        EXPECT_EQ(OptimizationService::purgeableBlockCount(available), blocks) << available;

    // Without a figure for the free space dd is not run.
    platform::setVolumeAvailableBytesForTesting(std::optional<std::uint64_t>());
    mkdir(kSupport);
    // The fake dd would succeed if it were started, so the failure and the empty call record can
    // only come from the missing figure.
    fakeDD(true);
    Completion<bool, std::optional<std::string>> done;
    OptimizationService::shard()->cleanPurgeable(
        [&](bool ok, const std::optional<std::string>& text) { done.set(ok, text); });
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(std::get<0>(done.values()));
    EXPECT_TRUE(std::get<1>(done.values()));
    EXPECT_TRUE(ddCalls().empty());
}

// A filler left behind goes before dd runs; a filler with another name (a hard link to the
// user's file) is never written through.
TEST_F(OptimizationTasksTest, PurgeableLeftoverAndLinkedFillerGoBeforeDdWrites) {
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a hard link" : "a leftover");
        // Removes what the previous round left, so that the second round starts with no filler and
        // no link of its own.
        root().remove(kSupport);
        writeFile("/Users/alice/Documents/thesis.txt", "my only copy");
        writeFile(std::string(kSupport) + "/largefile", "left from a run that was cut short");
        if (linked) {
            // A hard link is a second name for the same file, so opening it for writing would cut
            // the thesis itself to nothing. Removing the name leaves the content alone.
            root().remove(std::string(kSupport) + "/largefile");
            ASSERT_EQ(::link(host("/Users/alice/Documents/thesis.txt").c_str(),
                             host(std::string(kSupport) + "/largefile").c_str()),
                      0);
        }
        // The script looks for the filler before it writes one and leaves a mark in /dd-found if
        // it is there. The order matters, as after the write the file would be there in any case.
        std::string script = "echo \"$@\" >> '" + host("/dd-calls") + "'\n" + "[ -e '" +
                             host(std::string(kSupport) + "/largefile") + "' ] && echo there >> '" +
                             host("/dd-found") + "'\n" + "head -c 4096 /dev/zero > '" + host("/") +
                             "'\"${2#of=}\"\n";
        writeTool("/bin/dd", script);
        Completion<bool, std::optional<std::string>> done;
        OptimizationService::shard()->cleanPurgeable(
            [&](bool ok, const std::optional<std::string>& text) { done.set(ok, text); });
        ASSERT_TRUE(done.wait());
        EXPECT_TRUE(std::get<0>(done.values()));
        EXPECT_FALSE(exists("/dd-found")) << "dd met the old file";
        EXPECT_EQ(read("/Users/alice/Documents/thesis.txt"), "my only copy");
        EXPECT_FALSE(exists(std::string(kSupport) + "/largefile"));
    }
}

// --- memory ---

TEST_F(OptimizationTasksTest, MemoryFiguresAndTheBlock) {
    const std::uint64_t kB = 1024;
    FreeUpRamService service;
    // In use are the active, wired and compressed counts: 1024 + 256 + 128 = 1408 kB. The inactive
    // and free pages join them only in the figure for all memory, 6016 kB.
    meminfo(8192, 1024, 512, 256, 4096, 128);
    EXPECT_EQ(service.getMemory(), static_cast<float>((1024 + 256 + 128) * kB));
    EXPECT_EQ(service.getAllMemory(), static_cast<float>((1024 + 512 + 256 + 4096 + 128) * kB));
    EXPECT_EQ(platform::ProcessInfo::processInfo().physicalMemory(), 8192 * kB);
    // The block is physical memory less the memory in use, 8192 - 1408 = 6784 kB. The available
    // figure defaults to 8192 kB here, so it does not lower the result.
    EXPECT_EQ(service.releaseBlockSize(), (8192 - 1024 - 256 - 128) * kB);
    EXPECT_TRUE(service.freeUpRam(URL(), 0));

    meminfo(8192, 1024, 512, 256, 4096, std::nullopt);
    EXPECT_EQ(service.getMemory(), static_cast<float>((1024 + 256) * kB)) << "no Zswapped line";

    meminfo(1024, 960, 0, 64, 0, 64);  // in use at physical memory
    EXPECT_EQ(service.releaseBlockSize(), 0u);
    // 2048 + 64 = 2112 kB in use against 1024 kB of physical memory; the difference has to stop at
    // 0 and not wrap round.
    meminfo(1024, 2048, 0, 64, 0, 0);  // above it
    EXPECT_EQ(service.releaseBlockSize(), 0u);
    // At this level a block of size zero counts as success. The service's own release reports the
    // same state as a failure, which a later test checks.
    EXPECT_TRUE(service.freeUpRam(URL(), 0));

    root().remove("/proc/meminfo");
    // A failed read writes its trace to standard error. Capturing it lets the exact text be
    // compared, and one call must give it just once.
    testing::internal::CaptureStderr();
    EXPECT_EQ(service.getMemory(), 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to get VM statistics.");
    EXPECT_EQ(platform::ProcessInfo::processInfo().physicalMemory(), 0u);
    // The second capture only keeps further traces out of the test's output; its text is not
    // compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(service.releaseBlockSize(), 0u);
    EXPECT_TRUE(service.freeUpRam(URL(), 0));
    testing::internal::GetCapturedStderr();
}

// The figures come from the root's own /proc/meminfo: a link there, even to a readable list of
// figures outside the root, gives none.
TEST_F(OptimizationTasksTest, MemoryFiguresAreNeverReadThroughALink) {
    testsupport::OutsideFolder outside;
    const std::string list = outside.path() + "/meminfo";
    {
        // The list is written with plain stdio because it lies outside the test root, where the
        // fixture's own file helpers do not write.
        FILE* out = std::fopen(list.c_str(), "w");
        ASSERT_NE(out, nullptr);
        // These figures would be valid if they were read, so the zeros expected below can come
        // only from refusing the link.
        std::fputs("MemTotal: 8192 kB\nActive: 1024 kB\nInactive: 512 kB\nUnevictable: 256 kB\n"
                   "MemFree: 4096 kB\n", out);
        std::fclose(out);
    }
    root().remove("/proc/meminfo");
    mkdir("/proc");
    root().rawSymlink("/proc/meminfo", list);
    EXPECT_EQ(platform::ProcessInfo::processInfo().physicalMemory(), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(FreeUpRamService().getMemory(), 0.0f);
    testing::internal::GetCapturedStderr();
}

// The block never asks for more than the system can give without swapping, nor more than the
// bound, however the kernel's counts read.
TEST_F(OptimizationTasksTest, MemoryBlockIsBoundedWhateverMeminfoSays) {
    const std::uint64_t kB = 1024;
    // These counts give 1024 + 256 = 1280 kB in use and 4096 + 512 = 4608 kB free or inactive.
    const std::string usual =
        "Active: 1024 kB\nInactive: 512 kB\nUnevictable: 256 kB\n"
        "MemFree: 4096 kB\n";
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t physical;
        std::uint64_t block;
    };
    // The block is the least of three figures: what is not in use, what is available, and the
    // bound. With 8192 kB in total, 6912 kB are not in use, so an available 2048 kB wins in the
    // first case and the 4608 kB free and inactive win in the second. A total that cannot be read
    // exactly, or that overflows once multiplied by 1024, counts as 0 and leaves no block. In the
    // last case two counts of nearly 2^34 kB add up to more than 2^32 pages of 4 kB, so a 32-bit
    // sum would come out far too small.
    const Case cases[] = {
        {"less available than not in use", "MemTotal: 8192 kB\nMemAvailable: 2048 kB\n" + usual,
         8192 * kB, 2048 * kB},
        // Without the kernel's estimate, the free and inactive pages are what can be had.
        {"no MemAvailable: the free and inactive pages", "MemTotal: 8192 kB\n" + usual,
         8192 * kB, (4096 + 512) * kB},
        {"no MemAvailable and nothing free or inactive",
         "MemTotal: 8192 kB\nActive: 1024 kB\nInactive: 0 kB\nUnevictable: 256 kB\n"
         "MemFree: 0 kB\n",
         8192 * kB, 0},
        {"a total that overflows as bytes",
         "MemTotal: 18446744073709551615 kB\nMemAvailable: 2048 kB\n" + usual, 0, 0},
        {"a total past 64 bits",
         "MemTotal: 99999999999999999999999 kB\nMemAvailable: 2048 kB\n" + usual, 0, 0},
        {"a total with garbage after its digits",
         "MemTotal: 8192x kB\nMemAvailable: 2048 kB\n" + usual, 0, 0},
        {"a total in another unit", "MemTotal: 8192 MB\nMemAvailable: 2048 kB\n" + usual, 0, 0},
        {"huge but readable counts stop at the bound",
         "MemTotal: 17179869184 kB\nMemAvailable: 17179869184 kB\n" + usual, 17179869184 * kB,
         FreeUpRamService::defaultBlockBound},
        {"in use past 32 bits of pages does not wrap round",
         "MemTotal: 8192 kB\nMemAvailable: 8192 kB\nActive: 17179869183 kB\n"
         "Inactive: 0 kB\nUnevictable: 17179869183 kB\nMemFree: 0 kB\n",
         8192 * kB, 0},
    };
    // One service object goes through all the cases, so the figures have to be read afresh on each
    // call and not kept.
    FreeUpRamService service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("/proc/meminfo", c.text);
        EXPECT_EQ(platform::ProcessInfo::processInfo().physicalMemory(), c.physical);
        EXPECT_EQ(service.releaseBlockSize(), c.block);
    }
    // 64 kB is far below the 6912 kB the figures would allow, so the bound decides the result.
    FreeUpRamService::setBlockBound(64 * kB);
    writeFile("/proc/meminfo", "MemTotal: 8192 kB\nMemAvailable: 8192 kB\n" + usual);
    EXPECT_EQ(service.releaseBlockSize(), 64 * kB) << "the bound the host set";
    // The bound is set on the class and not on one object, so leaving it at 64 kB would shrink the
    // blocks in tests that run later.
    FreeUpRamService::setBlockBound(FreeUpRamService::defaultBlockBound);
}

TEST_F(OptimizationTasksTest, MemoryBlockThatCannotBeHadIsAFailure) {
    // Stands for a system that refuses the memory, by returning null from the one step that
    // obtains the block.
    struct Refusing : FreeUpRamService {
        void* allocate(std::size_t) const override { return nullptr; }
    };
    // The figures leave 8192 - 1280 = 6912 kB to ask for, so an allocation is really tried. The
    // plain service succeeds with the same figures, which leaves the refusal as the only cause of
    // the failure.
    meminfo(8192, 1024, 512, 256, 4096, 0);
    EXPECT_FALSE(Refusing().freeUpRam(URL(), 0));
    EXPECT_TRUE(FreeUpRamService().freeUpRam(URL(), 0));
}

TEST_F(OptimizationTasksTest, MemoryReleaseGateAndLogLines) {
    using RamDone = Completion<bool, float, std::optional<std::string>>;
    const std::string runtime = "/Applications/Cleaner.app/Contents/Frameworks/" +
                                std::string(OptimizationService::runtimeLibraryName);
    // A folder at the font's path exists but has no readable file size, which is a different case
    // from no font at all.
    enum class Font { file, folder, none };
    struct Case {
        const char* name;
        Font font;
        bool runtimeLibrary;
        bool called;
        std::vector<std::string> lines;
    };
    // The font is looked at first and the runtime library only when there is no font. If the font
    // is there but its size cannot be read, the release stops without trying the library and
    // without calling the completion.
    const Case cases[] = {
        {"the font: the logging release", Font::file, true, true, {"Start1", "Start2"}},
        {"the font's size unreadable: nothing, the library is not tried",
         Font::folder,
         true,
         false,
         {}},
        {"the runtime library only: the silent release", Font::none, true, true, {}},
        {"neither", Font::none, false, false, {}},
    };
    meminfo(4096, 1024, 512, 256, 2048, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both places are emptied for each case, so a font or library from the case before cannot
        // choose the path.
        root().remove("/System");
        root().remove("/Applications/Cleaner.app/Contents/Frameworks");
        if (c.font == Font::file) writeFile(OptimizationService::emojiFontPath, "font");
        if (c.font == Font::folder) mkdir(OptimizationService::emojiFontPath);
        if (c.runtimeLibrary) writeFile(runtime, "runtime");
        // The sink holds its own share of the vector, so the vector lives as long as the sink
        // does, even if the loop body is left early.
        auto lines = std::make_shared<std::vector<std::string>>();
        platform::setSystemLogSink([lines](const std::string& text) { lines->push_back(text); });
        RamDone done;
        OptimizationService::shard()->freeUpRam(
            [&](bool ok, float freed, const std::optional<std::string>& text) {
                done.set(ok, freed, text);
            });
        if (c.called) {
            ASSERT_TRUE(platform::test::pumpUntil([&] { return done.calls() > 0; }));
            EXPECT_EQ(done.thread(), std::this_thread::get_id()) << "the main queue";
            // The figures file does not change between the two measurements, so the drop is
            // exactly 0. On success the text is an empty string, not a missing one.
            EXPECT_EQ(done.values(), std::make_tuple(true, 0.0f, std::optional<std::string>("")));
        }
        platform::setSystemLogSink(nullptr);
        EXPECT_EQ(*lines, c.lines);
        if (!c.called) {
            // A call that must not come cannot be waited for, so the queued work is run off first
            // and the count is checked after it.
            platform::test::pumpPending();
            EXPECT_EQ(done.calls(), 0);
        }
    }
}

// Without the statistics there is nothing to size the block by and no figure to give: the
// release fails with its reason after the library's trace on standard error, and a FIFO in
// the place of the kernel's file never holds it up. Figures that leave nothing to release are
// a failure too, never a success that did nothing.
TEST_F(OptimizationTasksTest, MemoryReleaseFailsWhenTheStatisticsCannotBeRead) {
    using RamDone = Completion<bool, float, std::optional<std::string>>;
    // With the font in place the release goes ahead to the statistics; without it and the runtime
    // library the completion would never be called and the waits below would fail.
    writeFile(OptimizationService::emojiFontPath, "font");
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"no meminfo", [&] { root().remove("/proc/meminfo"); }},
        {"a meminfo without the counts", [&] { writeFile("/proc/meminfo", "MemTotal: 4 kB\n"); }},
        {"a FIFO nobody writes",
         [&] {
             // mkfifo fails when the path already exists, so the file left by the case before has
             // to go first.
             root().remove("/proc/meminfo");
             ASSERT_EQ(::mkfifo(host("/proc/meminfo").c_str(), 0600), 0);
         }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        arrange();
        testing::internal::CaptureStderr();
        RamDone done;
        OptimizationService::shard()->freeUpRam(
            [&](bool ok, float freed, const std::optional<std::string>& text) {
                done.set(ok, freed, text);
            });
        // A read that blocked on the FIFO would show here as a completion that never arrives.
        ASSERT_TRUE(platform::test::pumpUntil([&] { return done.calls() > 0; }));
        // The comparison is exact, so the trace must have been written just once, and before the
        // completion was seen.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to get VM statistics.");
        EXPECT_EQ(
            done.values(),
            std::make_tuple(false, 0.0f,
                            std::optional<std::string>("the memory statistics cannot be read")));
    }
    // The FIFO from the last case has to go, because opening it for writing would wait for a
    // reader that never comes.
    root().remove("/proc/meminfo");
    // The first set has 960 + 64 = 1024 kB in use, all of the physical memory. The second has 8192
    // - 1280 = 6912 kB not in use, but with no estimate and nothing free or inactive the block is
    // still 0.
    const std::pair<const char*, std::string> nothing[] = {
        {"in use at physical memory", "MemTotal: 1024 kB\nMemAvailable: 1024 kB\n"
                                      "Active: 960 kB\nInactive: 0 kB\nUnevictable: 64 kB\n"
                                      "MemFree: 0 kB\n"},
        {"no MemAvailable, nothing free or inactive",
         "MemTotal: 8192 kB\nActive: 1024 kB\nInactive: 0 kB\nUnevictable: 256 kB\n"
         "MemFree: 0 kB\n"},
    };
    for (const auto& [name, text] : nothing) {
        SCOPED_TRACE(name);
        writeFile("/proc/meminfo", text);
        RamDone done;
        OptimizationService::shard()->freeUpRam(
            [&](bool ok, float freed, const std::optional<std::string>& text) {
                done.set(ok, freed, text);
            });
        ASSERT_TRUE(platform::test::pumpUntil([&] { return done.calls() > 0; }));
        EXPECT_EQ(done.values(),
                  std::make_tuple(false, 0.0f,
                                  std::optional<std::string>(
                                      "the memory figures show no memory that a release could "
                                      "take back")));
    }
}

TEST_F(OptimizationTasksTest, MemoryReleaseReportsANegativeDropWhenUseGrew) {
    writeFile(OptimizationService::emojiFontPath, "font");
    meminfo(4096, 1024, 512, 256, 2048, 0);
    // The first log line comes between the two measurements: memory in use grows there.
    platform::setSystemLogSink([this](const std::string& text) {
        // Memory in use goes from 1024 + 256 = 1280 kB to 2048 + 256 = 2304 kB. Only "Start1"
        // triggers the change, so it falls after the first measurement and before the second.
        if (text == "Start1") meminfo(4096, 2048, 512, 256, 1024, 0);
    });
    Completion<bool, float, std::optional<std::string>> done;
    OptimizationService::shard()->freeUpRam(
        [&](bool ok, float freed, const std::optional<std::string>& text) {
            done.set(ok, freed, text);
        });
    ASSERT_TRUE(platform::test::pumpUntil([&] { return done.calls() > 0; }));
    // The drop is the first measurement less the second, in bytes: 1280 kB - 2304 kB = -1024 kB.
    // It is passed on with its sign and not cut off at 0.
    EXPECT_EQ(std::get<1>(done.values()), -1024.0f * 1024);
}

// --- Mail ---

class MailSpeedUpTest : public OptimizationTasksTest {
  protected:
    const std::string mail = "/Users/alice/Library/Mail";
    const std::string target = std::string(kSupport) + "/SpeeUp";

    void SetUp() override {
        OptimizationTasksTest::SetUp();
        // The support folder has to exist beforehand, because the speed-up makes its target folder
        // but not the parents of it.
        mkdir(kSupport);
        // Never gathered: hidden, not at the start, another case, no MailData, a file.
        writeFile(mail + "/V9/MailData/.Envelope Index", "h");
        writeFile(mail + "/V9/MailData/MyEnvelope", "m");
        writeFile(mail + "/V9/MailData/envelope-lower", "l");
        writeFile(mail + "/V8/Envelope Index", "no MailData");
        writeFile(mail + "/loose", "a file");
    }
    // Lists through the platform's own file manager, so a replacement set for the service does not
    // affect what the test sees. Hidden names are included, and callers compare the order too.
    std::vector<std::string> names(const std::string& folder) {
        return platform::FileManager::defaultManager()->contentsOfDirectory(folder);
    }
};

TEST_F(MailSpeedUpTest, NothingToMoveIsEmptyAndTouchesNothing) {
    // Finding nothing is reported as false with the text "Empty", so a caller has to look at the
    // text to tell it from a real failure.
    EXPECT_EQ(OptimizationService::shard()->speedUpMail(), std::make_pair(false, "Empty"s));
    EXPECT_FALSE(exists(target));
}

TEST_F(MailSpeedUpTest, EnvelopesMoveIntoAnEmptiedFolder) {
    writeFile(mail + "/V9/MailData/Envelope Index", "index");
    writeFile(mail + "/V9/MailData/Envelope Index-wal", "wal");
    // The target is emptied before the move, but only of its visible entries: this file goes and
    // the hidden one stays.
    writeFile(target + "/from the last run", "old");
    writeFile(target + "/.kept", "hidden");
    EXPECT_EQ(OptimizationService::shard()->speedUpMail(), std::make_pair(true, ""s));
    EXPECT_EQ(names(target),
              (std::vector<std::string>{".kept", "Envelope Index", "Envelope Index-wal"}));
    EXPECT_EQ(read(target + "/Envelope Index"), "index");
    // What remains are the names that do not start with "Envelope" in exactly that spelling: a
    // leading dot, a prefix or a small letter is enough to be left alone.
    EXPECT_EQ(names(mail + "/V9/MailData"),
              (std::vector<std::string>{".Envelope Index", "MyEnvelope", "envelope-lower"}));
}

TEST_F(MailSpeedUpTest, FailuresAndWhatIsLeft) {
    writeFile(mail + "/V9/MailData/Envelope Index", "nine");
    writeFile(mail + "/V10/MailData/Envelope Index", "ten");

    // The same name in two data folders: the second move finds the first there.
    auto [ok, text] = OptimizationService::shard()->speedUpMail();
    EXPECT_FALSE(ok);
    // A failed move is reported under the same prefix as a failed folder creation, with the reason
    // after it.
    EXPECT_EQ(text.rfind("Create Directory Fail:", 0), 0u) << text;
    EXPECT_GT(text.size(), std::strlen("Create Directory Fail:"));
    EXPECT_EQ(names(target), std::vector<std::string>{"Envelope Index"});
    // The two booleans are added, so 1 means that exactly one source is still in place. Which one
    // is left open, as the test does not rely on the order of the data folders. The file moved
    // first is not put back.
    EXPECT_EQ(exists(mail + "/V9/MailData/Envelope Index") +
                  exists(mail + "/V10/MailData/Envelope Index"),
              1);

    // An entry of the folder that cannot be removed: nothing is moved.
    auto files = std::make_shared<testsupport::FaultFileManager>();
    // The target still holds the envelope moved in the first run, and that is the entry the next
    // run has to clear and cannot.
    files->failRemove(target + "/Envelope Index");
    tessaly::setFileManager(files);
    std::tie(ok, text) = OptimizationService::shard()->speedUpMail();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text.rfind("Delete Cache File Fail:", 0), 0u) << text;
    // Emptying comes before any move, so a failure there leaves the mail folders as they were.
    EXPECT_EQ(files->calls(testsupport::FaultFileManager::Call::moveItem), 0);
    // The real file manager has to be back before the last part, or the injected removal failure
    // would still apply.
    tessaly::setFileManager(nullptr);

    // No support folder: the target is not made with its parents.
    root().remove(kSupport);
    // Envelopes are still waiting in the mail folders, so the run gets past the "Empty" answer and
    // fails at making the target.
    std::tie(ok, text) = OptimizationService::shard()->speedUpMail();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text.rfind("Create Directory Fail:", 0), 0u) << text;
    EXPECT_FALSE(exists(kSupport));
}

TEST_F(MailSpeedUpTest, LinkedTargetIsNotEmptied) {
    writeFile(mail + "/V9/MailData/Envelope Index", "index");
    writeFile("/Users/alice/Documents/keep.txt", "keep");
    // Emptying the target through this link would delete the user's documents. The run has to stop
    // at the link, before it removes or moves anything.
    symlink(target, "/Users/alice/Documents");
    auto [ok, text] = OptimizationService::shard()->speedUpMail();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text.rfind("Create Directory Fail:", 0), 0u) << text;
    EXPECT_EQ(read("/Users/alice/Documents/keep.txt"), "keep");
    EXPECT_TRUE(exists(mail + "/V9/MailData/Envelope Index"));
}

// --- permissions ---

const char* const kAccessTable =
    "create table access(service TEXT NOT NULL, client TEXT, client_type INTEGER, "
    "auth_value INTEGER);";

TEST_F(OptimizationTasksTest, PermissionsOfOneApplication) {
    const std::string user = testsupport::userPermissionDatabase(home());
    const std::string system = testsupport::systemPermissionDatabase();
    testsupport::makePermissionDatabase(root(), user,
                                        {{"kTCCServiceCamera", "com.Example.App"},
                                         {"kTCCServiceMicrophone", "com.example.app"},
                                         {"kTCCServicePhotos", "com.other"}});
    mkdir("/Library/Application Support/com.apple.TCC");
    // The rows are written as SQL to get what a plain pair of service and client does not give: an
    // auth_value of 0 and a client that is NULL.
    testsupport::makeDatabase(system, std::string(kAccessTable) +
                                          "insert into access values('kTCCServiceCamera', "
                                          "'COM.EXAMPLE.APP', 0, 0);"
                                          "insert into access values('kTCCServiceAll', "
                                          "'com.example.app', 0, 2);"
                                          "insert into access values('kTCCServiceCalendar', "
                                          "NULL, 0, 2);");
    using Table = OptimizationService::PermissionTable;
    // The two databases are merged under the identifier in small letters. The camera row is in
    // both, in different letter case, and is listed once; its auth_value of 0 in the system
    // database does not keep it out.
    const Table both = {
        {"com.example.app", {"kTCCServiceAll", "kTCCServiceCamera", "kTCCServiceMicrophone"}}};
    EXPECT_EQ(OptimizationService::singleApplicationPermission("Com.Example.APP"), both);
    EXPECT_EQ(OptimizationService::singleApplicationPermission(""),
              (Table{{"", {"kTCCServiceCalendar"}}}))
        << "a row without a client counts for the empty one";
    // An unknown identifier gives an empty table, not an entry with an empty list.
    EXPECT_EQ(OptimizationService::singleApplicationPermission("com.none"), Table{});

    // One database without the table, then missing: the other is read alone.
    root().remove(system);
    testsupport::makeDatabase(system, "create table other(x);");
    EXPECT_EQ(OptimizationService::singleApplicationPermission("com.example.app"),
              (Table{{"com.example.app", {"kTCCServiceCamera", "kTCCServiceMicrophone"}}}));
    root().remove(system);
    root().remove(user);
    EXPECT_EQ(OptimizationService::singleApplicationPermission("com.example.app"), Table{});
    // SQLite creates a missing file when it opens one for writing by default, so a lookup must not
    // leave an empty database behind.
    EXPECT_FALSE(exists(system));
    EXPECT_FALSE(exists(user));
}

TEST_F(OptimizationTasksTest, PermissionResetWithTccutil) {
    struct Case {
        const char* name;
        Permission service;
        std::string bundleID;
        std::string output;
        int status;
        bool expected;
        std::string argv;  // "" when tccutil must not run
        std::string why = "";  // the failure's text, "" when it is done
    };
    const std::string reset = "Successfully reset Camera approval status for com.Example.App\n";
    // Success needs both an exit status of 0 and an output that reports it, by the success text or
    // by "true" in any letter case. The word inside an echoed identifier such as com.trueapp does
    // not count. Services without a short name and identifiers that start with a dash or hold a
    // NUL are turned down before the tool starts. The NUL case gives its length of 7, since a
    // string built from the literal alone would end after "com.a".
    const Case cases[] = {
        {"success, identifier passed unchanged", Permission::kTCCServiceCamera, "com.Example.App",
         reset, 0, true, "reset Camera com.Example.App"},
        {"any letter case", Permission::kTCCServiceScreenCapture, "com.a", "TRUE\n", 0, true,
         "reset ScreenCapture com.a"},
        {"an error", Permission::kTCCServiceCamera, "com.a", "tccutil: no such service\n", 1, false,
         "reset Camera com.a", "/usr/bin/tccutil ended with status 1"},
        {"success text but a failing exit", Permission::kTCCServiceCamera, "com.a", reset, 1, false,
         "reset Camera com.a", "/usr/bin/tccutil ended with status 1"},
        {"only the echoed identifier holds true", Permission::kTCCServiceCamera, "com.trueapp",
         "Failed to reset Camera for com.trueapp\n", 0, false, "reset Camera com.trueapp",
         "/usr/bin/tccutil did not report the reset as done"},
        {"no short name", Permission::kTCCServiceAll, "com.a", reset, 0, false, "",
         "/usr/bin/tccutil was not run: kTCCServiceAll has no short name it knows"},
        {"no short name either", Permission::kTCCServiceLiverpool, "com.a", reset, 0, false, "",
         "/usr/bin/tccutil was not run: kTCCServiceLiverpool has no short name it knows"},
        {"an option for an identifier", Permission::kTCCServiceCamera, "-h", reset, 0, false, "",
         "/usr/bin/tccutil was not run: the bundle identifier is empty or could be read as an "
         "option"},
        {"a NUL in the identifier", Permission::kTCCServiceCamera, std::string("com.a\0b", 7),
         reset, 0, false, "",
         "/usr/bin/tccutil was not run: the bundle identifier is empty or could be read as an "
         "option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root().remove("/tccutil-calls");
        // The tool is put in place for the refused cases as well, and would report success there,
        // so an empty record proves that it was not started.
        testsupport::writeRecordingTool(root(), "/usr/bin/tccutil", "/tccutil-calls", c.output,
                                        c.status);
        // The identifier is passed in the caller's letter case, unlike in the permission lookup,
        // which compares without regard to case.
        EXPECT_EQ(OptimizationService::cleanSinglePermission(c.service, c.bundleID), c.expected);
        EXPECT_EQ(testsupport::recordedCalls(root(), "/tccutil-calls"),
                  c.argv.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.argv});
        // The call for the failure text carries out the reset a second time, so the record of the
        // first run is cleared before it.
        root().remove("/tccutil-calls");
        EXPECT_EQ(OptimizationService::cleanSinglePermissionFailure(c.service, c.bundleID),
                  c.why);
    }
    // With the tool gone, a start that fails gets a text of its own, distinct from a bad exit
    // status or an output without a success report.
    root().remove("/usr/bin/tccutil");
    EXPECT_EQ(OptimizationService::cleanSinglePermissionFailure(Permission::kTCCServiceCamera,
                                                                "com.a"),
              "/usr/bin/tccutil could not be started");
}

}  // namespace
}  // namespace maintenancetest
