// The walks of the trash and mail scans over a generated tree, per entry, and the small steps
// every taken entry goes through (last path component, entry record and its renumbering, the
// wall clock, the listing itself).
//
// The tree lies under a temporary file-system root: a trash of 1 000 folders holding 20 sparse
// files each, and a Mail folder with 20 000 attachments in 1 000 folders, as the scans expect
// them. It is made once and removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Base/Date.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/URL.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/MasterScan/EmailScanService.h"
#include "Tessaly/Scan/MasterScan/JunkScanFrame.h"
#include "Tessaly/Scan/MasterScan/TrashBinScanService.h"

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 20;
// What the mail walk must return: one entry per attachment, 20 000.
constexpr int kEntries = kFolders * kFilesPerFolder;

// Paths as the platform classes see them once the root is set. On the host they lie below the
// temporary folder.
const std::string kTrash = "/Users/alice/.Trash";
const std::string kMail = "/Users/alice/Library/Mail";
// Serves only to build URLs for the small benchmarks. The tree has no such file, since its folder
// 12 stands under Data/2.
const std::string kAttachment =
    kMail + "/V9/ACCOUNT/INBOX.mbox/STORE/Data/0/Attachments/12/2/a17 report.pdf";

// Makes missing parents too and accepts a folder that already exists. Any error ends the program.
void makeFolders(const std::string& host) {
    std::error_code ec;
    std::filesystem::create_directories(host, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", host.c_str(), ec.message().c_str());
        std::exit(1);
    }
}

// Sets the length without writing data, so 40 000 files are made quickly and take little space.
// O_EXCL makes an existing file an error.
void makeSparse(const std::string& host, off_t size) {
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        std::perror(host.c_str());
        std::exit(1);
    }
    close(fd);
}

// Host path of the temporary folder, set by makeTree and used by main to remove it.
std::string& hostTemp() {
    static std::string path;
    return path;
}

void makeTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/scanbench-XXXXXX";
    // mkdtemp replaces the X characters inside the string itself, so pattern holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    hostTemp() = pattern;
    for (int d = 1; d <= kFolders; ++d) {
        const std::string trash = pattern + kTrash + "/folder " + std::to_string(d);
        // The last digit of d picks one of ten Data folders, each with 100 attachment folders.
        const std::string mail = pattern + kMail + "/V9/ACCOUNT/INBOX.mbox/STORE/Data/" +
                                 std::to_string(d % 10) + "/Attachments/" + std::to_string(d) +
                                 "/2";
        makeFolders(trash);
        makeFolders(mail);
        for (int f = 1; f <= kFilesPerFolder; ++f) {
            // Runs from 1 to 5000, so no file is empty. Folder 1, file 1 gets 39 bytes, and folder
            // 1000, file 20 gets 2021.
            const off_t size = (d * 37 + f) % 5000 + 1;
            makeSparse(trash + "/f" + std::to_string(f) + ".dat", size);
            makeSparse(mail + "/a" + std::to_string(f) + " report.pdf", size);
        }
    }
    // The files above were made through full host paths. From here on the platform classes find
    // /Users/alice inside the tree, so this has to come before any benchmark runs.
    if (!platform::setFileSystemRoot(pattern)) std::exit(1);
    platform::setUserName("alice");
}

// One root walked on the calling thread, as the scans walk each of their roots.
void walk(benchmark::State& state, const std::string& root,
          const tessaly::SuperScanService::ResourceKeys& keys,
          const tessaly::SuperScanService::FilterFunc& filter, size_t expected) {
    // Overwritten by the callback in each iteration, so the check after the loop looks at the last
    // walk.
    size_t entries = 0;
    for (auto _ : state) {
        tessaly::SuperScanService::getListFromUrl(
            nullptr, platform::URL::fileURLWithPath(root, true), 0, keys, 0, 0, {}, filter, nullptr,
            [&](const std::shared_ptr<tessaly::ScanFilesInformation>&,
                const tessaly::SuperScanService::Entries& list) { entries = list.size(); },
            nullptr);
    }
    if (entries != expected) state.SkipWithError("the walk took another number of entries");
    state.counters["entries"] = static_cast<double>(entries);
    // The rate flag multiplies the entries of one walk by the iterations and divides by the time,
    // and kInvert turns that into seconds per entry: 20 000 entries in 10 ms show as 0.5
    // microseconds.
    state.counters["per entry"] = benchmark::Counter(
        static_cast<double>(entries),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Expects 1 000 entries, not 20 000: a folder lying in the trash counts as one entry and its files
// are not listed separately.
void BM_trashWalk(benchmark::State& state) {
    walk(state, kTrash, tessaly::TrashBinScanService::resourceKeys(),
         &tessaly::TrashBinScanService::filter, kFolders);
}
BENCHMARK(BM_trashWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Same root as BM_mailWalk's plain counterpart BM_listing, but with the attachment filter and
// entry records on top, and with the path key added to the shared item keys.
void BM_mailWalk(benchmark::State& state) {
    auto keys = tessaly::JunkScanFrame::itemKeys();
    keys.push_back(platform::NSURLPathKey);
    walk(state, kMail, keys, &tessaly::EmailScanService::attachmentsFilter, kEntries);
}
BENCHMARK(BM_mailWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only enumerates the Mail folder, with no filter and no records. Set against BM_mailWalk it shows
// how much of that walk is the listing itself.
void BM_listing(benchmark::State& state) {
    size_t items = 0;
    for (auto _ : state) {
        // Reset in each pass, because the counter below multiplies by the iterations itself.
        items = 0;
        auto e = platform::FileManager::defaultManager()->enumerator(
            platform::URL::fileURLWithPath(kMail, true), tessaly::JunkScanFrame::itemKeys());
        while (auto url = e->nextObject()) {
            benchmark::DoNotOptimize(url);
            ++items;
        }
    }
    state.counters["per item"] = benchmark::Counter(
        static_cast<double>(items),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_listing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_lastPathComponent(benchmark::State& state) {
    const auto url = platform::URL::fileURLWithPath(kAttachment, false);
    for (auto _ : state) benchmark::DoNotOptimize(url.lastPathComponent());
}
BENCHMARK(BM_lastPathComponent);

// One iteration builds a record, renumbers it three times and reads its hash string after the last
// change. The URL is made once outside the loop, so parsing the path is not in the time.
void BM_entryAndRenumber(benchmark::State& state) {
    const auto url = platform::URL::fileURLWithPath(kAttachment, false);
    for (auto _ : state) {
        tessaly::FileInformation entry(0, 123456, 7, "a17 report.pdf", platform::Image(), 4242,
                                       platform::Date(), url, "", true, false, std::any(), {},
                                       nullptr, 0, 0, nullptr);
        for (platform::Int id = 0; id < 3; ++id) entry.setFinderID(id);
        benchmark::DoNotOptimize(entry.hashValueString());
    }
}
BENCHMARK(BM_entryAndRenumber);

void BM_dateNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(platform::Date::now());
}
// Runs with 1, 2 and 4 threads, which would show if callers of now() hold each other up.
BENCHMARK(BM_dateNow)->ThreadRange(1, 4);

}  // namespace

// The tree is made only after the arguments are accepted, so a mistyped option leaves no temporary
// folder behind.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    makeTree();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The platform root goes back to "/" before the folder it points to is deleted. remove_all
    // takes the host path, and its error is dropped, so a failed cleanup does not change the exit
    // status.
    platform::setFileSystemRoot("/");
    std::error_code ec;
    std::filesystem::remove_all(hostTemp(), ec);
    return 0;
}
