// Three-pass overwrite of one file against coreutils' shred doing three passes too
// (`shred -n 2 -z -u`: two random passes, one of zeros, then removal), each on a freshly written
// file of the same size and content, in the same run. Our side also reads the file back, and
// removes it afterwards so that both sides end in the same state.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Foundation/URL.h"
#include "Tessaly/ToolKits/ShreadService.h"
#include "Tessaly/ToolKits/ShredFileService.h"

extern char** environ;

namespace {

constexpr std::int64_t MiB = 1 << 20;

std::string& workFolder() {
    static std::string folder;
    return folder;
}

// A file of real (non-zero) bytes, synced, so that the timed part starts from clean pages.
bool makeFile(const std::string& path, std::int64_t size) {
    static const std::vector<unsigned char> chunk = [] {
        std::vector<unsigned char> c(MiB);
        std::mt19937 gen(42);
        for (auto& b : c) b = static_cast<unsigned char>(gen() | 1);
        return c;
    }();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (std::int64_t done = 0; ok && done < size;) {
        size_t n = static_cast<size_t>(std::min<std::int64_t>(MiB, size - done));
        ok = ::write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
        done += static_cast<std::int64_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

void BM_ShredFileService(benchmark::State& state) {
    const std::string path = workFolder() + "/ours";
    for (auto _ : state) {
        state.PauseTiming();
        if (!makeFile(path, state.range(0))) {
            state.SkipWithError("cannot write the file");
            break;
        }
        state.ResumeTiming();
        auto result =
            tessaly::ShredFileService(platform::URL::fileURLWithPath(path, false)).shredFile();
        ::unlink(path.c_str());
        if (!result.count("TRUE")) {
            state.SkipWithError(("overwrite failed: " + *result.begin()->second).c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The whole service on one file of the current user: the per-file step on the global queue, the
// overwrite, the removal and the report joined on the main queue.
void BM_ShreadService(benchmark::State& state) {
    const std::string path = workFolder() + "/service";
    platform::RunLoop& loop = platform::RunLoop::main();
    loop.setMainThread();
    tessaly::ShreadService service;
    for (auto _ : state) {
        state.PauseTiming();
        if (!makeFile(path, state.range(0))) {
            state.SkipWithError("cannot write the file");
            break;
        }
        state.ResumeTiming();
        bool done = false, shredded = false;
        service.shred({platform::URL::fileURLWithPath(path, false)},
                      [&](bool flag, const tessaly::ShreadService::ShredReport&) {
                          shredded = flag;
                          done = true;
                      });
        loop.runUntil([&done] { return done; }, 3600);
        if (!shredded) {
            state.SkipWithError("the service did not shred the file");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CoreutilsShred(benchmark::State& state) {
    const std::string path = workFolder() + "/theirs";
    for (auto _ : state) {
        state.PauseTiming();
        if (!makeFile(path, state.range(0))) {
            state.SkipWithError("cannot write the file");
            break;
        }
        state.ResumeTiming();
        std::vector<std::string> args = {"shred", "-n", "2", "-z", "-u", path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawn(&pid, "/usr/bin/shred", nullptr, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("/usr/bin/shred failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
    // Below the block threshold, just above it, and the size compared side by side.
    b->Arg(24 * MiB)->Arg(26 * MiB)->Arg(256 * MiB);
    b->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ShredFileService)->Apply(sizes);
BENCHMARK(BM_ShreadService)
    ->Arg(256 * MiB)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreutilsShred)->Apply(sizes);

// Prints as usual and keeps each run's wall time for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/shredbench.XXXXXX";
    if (!::mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    workFolder() = templ;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ::unlink((templ + "/ours").c_str());
    ::unlink((templ + "/theirs").c_str());
    ::unlink((templ + "/service").c_str());
    ::rmdir(templ.c_str());
    for (std::int64_t size : {24 * MiB, 26 * MiB, 256 * MiB}) {
        std::string arg = "/";
        arg += std::to_string(size);
        arg += "/iterations:3/real_time";
        auto ours = reporter.times.find("BM_ShredFileService" + arg);
        auto theirs = reporter.times.find("BM_CoreutilsShred" + arg);
        if (ours == reporter.times.end() || theirs == reporter.times.end()) continue;
        std::printf("%lld MiB: ShredFileService / shred -n 2 -z -u wall time = %.2f\n",
                    static_cast<long long>(size / MiB), ours->second / theirs->second);
    }
    auto service = reporter.times.find("BM_ShreadService/268435456/iterations:3/real_time");
    auto theirs = reporter.times.find("BM_CoreutilsShred/268435456/iterations:3/real_time");
    if (service != reporter.times.end() && theirs != reporter.times.end())
        std::printf("256 MiB: ShreadService::shred / shred -n 2 -z -u wall time = %.2f\n",
                    service->second / theirs->second);
    benchmark::Shutdown();
    return 0;
}
