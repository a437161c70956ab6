// The large-and-old home-folder walk against find(1) over the same generated home folder:
// 400 000 empty files in 40 000 folders, and a few sparse files above 50 MiB. The tree is made
// once in a temporary folder and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Dispatch/RunLoop.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Scan/LargeAndOldFile/LargeAndOldFileService.h"

// Handed to posix_spawn in findLarge, so find runs with this process's own environment.
extern char** environ;

namespace {

using tessaly::CategoryInformation;
using tessaly::FeatureInformation;
using tessaly::Int64;

// The big files stand in every 25th top folder, so the seven sizes need at least 151 of these;
// with fewer, the last ones are never made.
constexpr int kTopFolders = 200;
constexpr int kSubFolders = 199;  // per top folder: 200 + 200 * 199 = 40 000 folders
// A big file takes the place of a small one, so the number of files per folder is the same
// everywhere.
constexpr int kFilesPerFolder = 10;
constexpr Int64 MiB = 1048576;
// Sizes of the big files; the one at exactly 50 MiB is below the floor of both.
const Int64 kBigSizes[] = {50 * MiB,  51 * MiB,   60 * MiB,  200 * MiB,
                           600 * MiB, 1024 * MiB, 4096 * MiB};

// What tree() made on disk. Both benchmarks read it and main removes it through removeTree.
struct Tree {
    std::string root;  // host folder, the file-system root of the walk
    std::string home;  // host path of /Users/bench
    // Counted while the files are made: those strictly larger than
    // LargeAndOldFileService::sizeFloor. Both benchmarks compare their result with it, so a wrong
    // listing cannot pass as a fast one.
    size_t expected = 0;
};

// Prints the errno text of the call that has just failed, so call it before anything else can
// change errno. It ends the whole run with status 1.
void fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

void makeDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0) fail("mkdir " + path);
}

// Creates the file relative to an open folder, which saves resolving the long path for each of its
// ten files. O_EXCL makes an existing name an error. ftruncate sets the length without writing
// data, so even the 4096 MiB file takes next to no disk space.
void makeFile(int dirfd, const std::string& name, Int64 size) {
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("create " + name);
    if (size > 0 && ::ftruncate(fd, size) != 0) fail("truncate " + name);
    ::close(fd);
}

// Null until a benchmark first asks for the tree, and null again after removeTree.
Tree* generated = nullptr;

// Makes the tree on the first call and returns the same one afterwards. Both benchmarks call it
// ahead of their timing loop, so the time to create 400 000 files is in neither result.
Tree& tree() {
    if (generated) return *generated;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaly-lo-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with its
    // own closing zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) fail("mkdtemp");
    generated = new Tree;
    generated->root = buf.data();
    makeDir(generated->root + "/Users");
    generated->home = generated->root + "/Users/bench";
    makeDir(generated->home);
    for (int t = 0; t < kTopFolders; ++t) {
        std::string top = generated->home + "/d" + std::to_string(t);
        makeDir(top);
        // Position 0 is the top folder itself and position s + 1 is e<s>, which is why e17 is
        // found at i == 18 below.
        std::vector<std::string> folders{top};
        for (int s = 0; s < kSubFolders; ++s) {
            folders.push_back(top + "/e" + std::to_string(s));
            makeDir(folders.back());
        }
        for (size_t i = 0; i < folders.size(); ++i) {
            int dirfd = ::open(folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirfd < 0) fail("open " + folders[i]);
            // Big file b stands in d<25 b>/e17, in place of that folder's first small file.
            size_t big = static_cast<size_t>(t / 25);
            // With t = 150, big is 6, the last size. With t = 175 it would be 7, one past the end
            // of the table, and the bound check leaves that folder with small files only.
            bool hasBig = t % 25 == 0 && i == 18 && big < std::size(kBigSizes);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                if (f == 0 && hasBig) {
                    makeFile(dirfd, std::string("movie").append(std::to_string(big)).append(".mov"),
                             kBigSizes[big]);
                    if (kBigSizes[big] > tessaly::LargeAndOldFileService::sizeFloor)
                        ++generated->expected;
                } else {
                    makeFile(dirfd, std::string("f").append(std::to_string(f)).append(".dat"), 0);
                }
            }
            ::close(dirfd);
        }
    }
    return *generated;
}

// Callback for nftw. remove() deletes a file or an empty folder, and a nonzero result stops the
// walk at once.
int removeOne(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

void removeTree() {
    if (!generated) return;
    // FTW_DEPTH hands over the contents of a folder before the folder itself, which is then empty
    // and can be removed. FTW_PHYS keeps the walk from following symbolic links.
    if (::nftw(generated->root.c_str(), removeOne, 64, FTW_DEPTH | FTW_PHYS) != 0)
        std::perror("remove the benchmark tree");
    delete generated;
    generated = nullptr;
}

// Times the service over the generated home and checks how many files it lists. The model objects
// are built once, outside the timing, and every iteration scans into the same ones.
void BM_LargeAndOldWalk(benchmark::State& state) {
    Tree& t = tree();
    // The walk sees the host folder as "/", so the home of user "bench" is /Users/bench inside the
    // tree.
    platform::setFileSystemRoot(t.root);
    platform::setUserName("bench");
    auto module = std::make_shared<tessaly::ModuleInformation>(
        0, "Cleanup", "Cleanup", platform::Image(), "", "1.0",
        std::vector<std::shared_ptr<FeatureInformation>>{});
    auto feature = std::make_shared<FeatureInformation>(
        5, 1, platform::Image(), "Large & Old Files", "",
        std::vector<std::shared_ptr<CategoryInformation>>{}, module, std::any());
    module->featureInfo.push_back(feature);
    auto makeCategory = [&feature](tessaly::Int finderID, tessaly::CategoryInfomationKind kind) {
        return std::make_shared<CategoryInformation>(
            tessaly::rawValue(tessaly::CheckState::unchecked), finderID, "", platform::Image(), 0,
            "", tessaly::rawValue(kind), std::vector<tessaly::URL>{},
            std::vector<std::shared_ptr<tessaly::FileInformation>>{}, feature, std::any(), 0,
            false);
    };
    // The category whose rows are counted after the loop. The twelve Common children carry finder
    // IDs 0 to 11.
    auto all = makeCategory(0, tessaly::CategoryInfomationKind::LargeAndOldFileAllSet);
    all->childrenCateogry = std::vector<std::shared_ptr<CategoryInformation>>{};
    for (tessaly::Int i = 0; i < 12; ++i)
        all->childrenCateogry->push_back(makeCategory(i, tessaly::CategoryInfomationKind::Common));
    feature->categoryInfo.push_back(all);

    for (auto _ : state) {
        // The finishing callback sets this flag by reference, and the main run loop is run until
        // it is set, so an iteration covers the scan and the delivery of its result.
        bool done = false;
        tessaly::LargeAndOldFileService::scanProLargeAndOldFileCommon(
            feature, nullptr, nullptr, nullptr,
            [&done](const std::shared_ptr<FeatureInformation>&, Int64) { done = true; }, nullptr,
            nullptr);
        platform::RunLoop::main().runUntil([&done] { return done; }, 3600);
    }
    // Looks at the rows after the last iteration only. Rows piling up from one scan to the next
    // would fail here too, as five times the expected number.
    if (all->childrens.size() != t.expected) state.SkipWithError("the walk found other files");
    state.counters["files"] = static_cast<double>(all->childrens.size());
    // The root is a setting of the whole process, so it is put back before anything else runs.
    platform::setFileSystemRoot("/");
}

// Runs find and counts the lines it prints.
size_t findLarge(const std::string& folder) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of find. The copy that adddup2 makes as descriptor 1
    // does not inherit the flag, so it stays open as find's output.
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // find rounds sizes up to whole MiB before comparing, and +50M means more than 50 such units:
    // exactly 50 MiB is left out and 51 MiB is listed.
    std::vector<std::string> args = {"/usr/bin/find", folder, "-size", "+50M"};
    // Holds pointers into the strings of args, so args must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/usr/bin/find", &actions, nullptr, argv.data(), environ) != 0)
        fail("spawn find");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end has to be closed by now, or read would never report the end of the
    // output. Reading comes before waitpid because find could block on a full pipe while the
    // parent waits for it. One newline is one file, as no generated name contains a newline.
    size_t lines = 0;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0)
        for (ssize_t i = 0; i < n; ++i) lines += chunk[i] == '\n';
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return lines;
}

// Takes the host path of the home, because find knows nothing of the platform's file-system root.
void BM_FindSize(benchmark::State& state) {
    Tree& t = tree();
    size_t lines = 0;
    for (auto _ : state) lines = findLarge(t.home);
    if (lines != t.expected) state.SkipWithError("find found other files");
    state.counters["files"] = static_cast<double>(lines);
}

// Wall time is needed because the work is done in a child process. The fixed five iterations
// become part of the benchmark's name, which main looks up, so change both together.
BENCHMARK(BM_FindSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LargeAndOldWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps the wall time of each benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Leaves out aggregate rows and failed runs, so a benchmark that listed the wrong files
        // gives no ratio. A name reported twice keeps its last time.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark skipped by a command-line filter or ended by an error is not in the map, and the
    // ratio is then not printed.
    auto walk = reporter.times.find("BM_LargeAndOldWalk/iterations:5/real_time");
    auto find = reporter.times.find("BM_FindSize/iterations:5/real_time");
    if (walk != reporter.times.end() && find != reporter.times.end() && find->second > 0)
        std::printf("large-and-old walk / find -size +50M, wall time: %.2f\n",
                    walk->second / find->second);
    removeTree();
    benchmark::Shutdown();
    return 0;
}
