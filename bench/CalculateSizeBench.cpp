// calculateSize over a deep folder of 100 000 files, next to `du -sb --apparent-size` on the
// same folder. The tree is made once, in a temporary folder, and removed at the end.
//
// Files are sparse (logical sizes 0..8191 bytes, no blocks), so the walk and du both read
// metadata only. du also counts the folders' own sizes; calculateSize counts files alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/URL.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Scan/SuperScanService.h"

extern char** environ;

namespace {

constexpr int kFanOut = 10;  // folders per folder
constexpr int kDepth = 4;    // folder levels below the root: 10^4 leaf folders
constexpr int kFilesPerLeaf = 10;

struct Tree {
    std::string path;
    std::int64_t bytes = 0;
    std::int64_t files = 0;
};

void fill(const std::string& dir, int depth, Tree& tree) {
    if (mkdir(dir.c_str(), 0755) != 0) {
        std::perror(dir.c_str());
        std::exit(1);
    }
    if (depth == kDepth) {
        for (int i = 0; i < kFilesPerLeaf; ++i) {
            std::string file = dir + "/file" + std::to_string(i) + ".dat";
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::perror(file.c_str());
                std::exit(1);
            }
            off_t size = static_cast<off_t>((tree.files * 7919) % 8192);
            if (ftruncate(fd, size) != 0) std::perror(file.c_str());
            close(fd);
            tree.bytes += size;
            ++tree.files;
        }
        return;
    }
    for (int i = 0; i < kFanOut; ++i) fill(dir + "/d" + std::to_string(i), depth + 1, tree);
}

Tree& tree() {
    static Tree* t = [] {
        auto* made = new Tree;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/calcsize-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        made->path = pattern + "/tree";
        fill(made->path, 0, *made);
        return made;
    }();
    return *t;
}

// Runs du by absolute path and returns the number it prints, -1 on failure.
std::int64_t runDu(const std::string& dir) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const char* argv[] = {"/usr/bin/du", "-sb", "--apparent-size", dir.c_str(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
    }
    close(fds[0]);
    return out.empty() ? -1 : std::strtoll(out.c_str(), nullptr, 10);
}

void BM_calculateSize(benchmark::State& state) {
    Tree& t = tree();
    auto url = platform::URL::fileURLWithPath(t.path, true);
    const auto kind = static_cast<platform::Int>(tessaly::FilesKind::Folder);
    std::int64_t size = 0;
    for (auto _ : state) {
        size = tessaly::SuperScanService::calculateSize(url, kind);
        benchmark::DoNotOptimize(size);
    }
    if (size != t.bytes) state.SkipWithError("calculateSize disagrees with the bytes written");
    state.counters["files"] = static_cast<double>(t.files);
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(t.files),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_calculateSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_du_apparent_size(benchmark::State& state) {
    Tree& t = tree();
    std::int64_t size = 0;
    for (auto _ : state) {
        size = runDu(t.path);
        benchmark::DoNotOptimize(size);
    }
    if (size < 0) state.SkipWithError("/usr/bin/du failed");
    state.counters["files"] = static_cast<double>(t.files);
    state.counters["bytes"] = static_cast<double>(size);  // includes the folders' own sizes
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(t.files),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_du_apparent_size)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tree();  // made before timing starts, so both measures see the same warm caches
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(tree().path).parent_path(), ec);
    return 0;
}
