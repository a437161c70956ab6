// The duplicate finder's file digest over one big file and a list of small ones, timed the way
// md5sum is timed beside it (scripts/bench): whole runs, warm cache.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "Tessaly/Units/FileHashUnit.h"

namespace {

std::string gBig;
std::vector<std::string> gSmall;

void BigFile(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tessaly::FileHashUnit::shard().hashFile(gBig));
}

void SmallFiles(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& p : gSmall)
            benchmark::DoNotOptimize(tessaly::FileHashUnit::shard().hashFile(p));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3) {
        gBig = argv[1];
        std::ifstream list(argv[2]);
        for (std::string line; std::getline(list, line);) gSmall.push_back(line);
        benchmark::RegisterBenchmark("hashFile/1GiB", BigFile)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("hashFile/small", SmallFiles)->Unit(benchmark::kMillisecond);
    }
    int none = 1;
    benchmark::Initialize(&none, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
