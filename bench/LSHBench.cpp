// The every-pair comparison the similar scan groups with (NearPairs), on one core and on all,
// for 2 000 and 20 000 pictures at thresholds 3 and 6. Then band tables against a brute-force
// popcount scan of the same fingerprints in the same run:
// the time of a build and a search (6 bands of 6 bits, selections of 3, distance 2) and of an
// all-pairs scan, and how many of the pairs within the distance each finds. The band search
// probes with 3 random bands per node, so it can only find a pair whose other node carries
// those band values: "rule pairs" are the pairs within the distance that a probe allows, and
// the band search must find all of them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <unordered_map>
#include <vector>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/System/Processors.h"
#include "Tessaly/Tree/LSHService.h"
#include "Tessaly/Tree/NearPairs.h"

namespace {

using tessaly::LSHService;
using tessaly::SimilarNode;
using tessaly::SimilarNodePtr;
using Int = platform::Int;
using Clock = std::chrono::steady_clock;

constexpr Int kBands = 3, kDistance = 2;
constexpr std::uint64_t kSeed = 20;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

std::vector<Int> bitsOf(std::uint64_t v) {
    std::vector<Int> fp(36);
    for (int i = 0; i < 36; ++i) fp[static_cast<std::size_t>(i)] = (v >> (35 - i)) & 1;
    return fp;
}

// The draws of chunk `chunk`: the same for the search and for the check below.
std::function<std::uint32_t()> drawsOf(std::size_t chunk) {
    auto gen = std::make_shared<std::mt19937>(static_cast<std::uint32_t>(kSeed * 7919 + chunk));
    return [gen] { return static_cast<std::uint32_t>((*gen)()); };
}

// The probe bands each node draws, as the search draws them (chunks of 100 in list order).
std::vector<std::vector<int>> probesOf(std::size_t n) {
    std::vector<std::vector<int>> probes(n);
    for (std::size_t chunk = 0; chunk * 100 < n; ++chunk) {
        auto draw = drawsOf(chunk);
        for (std::size_t i = chunk * 100; i < std::min(n, chunk * 100 + 100); ++i) {
            bool used[6] = {};
            for (Int k = 0; k < kBands; ++k) {
                int r;
                do r = static_cast<int>(draw() % 6);
                while (used[r]);
                used[r] = true;
                probes[i].push_back(r);
            }
        }
    }
    return probes;
}

int band(std::uint64_t fp, int b) {
    return static_cast<int>((fp >> (30 - 6 * b)) & 63);
}

// Whether `other` carries the probe's band values in some ordered selection of its bands.
bool carries(std::uint64_t other, std::uint64_t self, const std::vector<int>& probe) {
    int want[3], have[6];
    for (int k = 0; k < 3; ++k) want[k] = band(self, probe[static_cast<std::size_t>(k)]);
    for (int b = 0; b < 6; ++b) have[b] = band(other, b);
    for (int a = 0; a < 6; ++a)
        if (have[a] == want[0])
            for (int b = 0; b < 6; ++b)
                if (b != a && have[b] == want[1])
                    for (int c = 0; c < 6; ++c)
                        if (c != a && c != b && have[c] == want[2]) return true;
    return false;
}

void runCase(const char* label, const std::vector<std::uint64_t>& fps) {
    const std::size_t n = fps.size();
    std::vector<SimilarNodePtr> nodes;
    nodes.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        nodes.push_back(std::make_shared<SimilarNode>(
            platform::URL::fileURLWithPath("/p/" + std::to_string(i)), std::to_string(i),
            bitsOf(fps[i]), std::vector<Int>{static_cast<Int>(i)}, std::vector<Int>{}));
    std::unordered_map<const SimilarNode*, std::size_t> index;
    for (std::size_t i = 0; i < n; ++i) index[nodes[i].get()] = i;

    auto runner = std::make_shared<platform::SerialGCDService>();
    LSHService lsh;
    lsh.setRandomSource(drawsOf);
    auto t0 = Clock::now();
    std::promise<void> built;
    lsh.generaTable(runner, nodes, 6, kBands, nullptr, [&] { built.set_value(); });
    built.get_future().wait();
    const double buildTime = seconds(t0);
    auto t1 = Clock::now();
    std::promise<LSHService::SearchResult> searched;
    lsh.search(nodes, 100, kBands, kDistance, runner, nullptr,
               [&](const LSHService::SearchResult& r) { searched.set_value(r); });
    auto result = searched.get_future().get();
    const double searchTime = seconds(t1);

    // The groups each node stands in (a representative with its set).
    std::vector<std::vector<std::size_t>> groupsOf(n);
    std::size_t g = 0;
    for (const auto& [rep, rest] : result) {
        groupsOf[index.at(rep.get())].push_back(g);
        for (const auto& m : rest) groupsOf[index.at(m.get())].push_back(g);
        ++g;
    }
    auto together = [&](std::size_t a, std::size_t b) {
        for (auto x : groupsOf[a])
            for (auto y : groupsOf[b])
                if (x == y) return true;
        return false;
    };

    // The brute-force scan alone, then the check of what the band search found.
    auto t2 = Clock::now();
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            pairs += __builtin_popcountll(fps[i] ^ fps[j]) <= kDistance;
    const double bruteTime = seconds(t2);

    const auto probes = probesOf(n);
    std::size_t found = 0, rulePairs = 0, ruleFound = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            if (__builtin_popcountll(fps[i] ^ fps[j]) > kDistance) continue;
            const bool isTogether = together(i, j);
            found += isTogether;
            if (carries(fps[j], fps[i], probes[i]) || carries(fps[i], fps[j], probes[j])) {
                ++rulePairs;
                ruleFound += isTogether;
            }
        }
    std::printf("  %-22s %7zu %9.3f %9.3f %10.3f %7.1fx %11zu %11zu %11zu %11zu\n", label, n,
                buildTime, searchTime, bruteTime, bruteTime / (buildTime + searchTime), pairs,
                found, rulePairs, ruleFound);
}

// Photos in families of five (an original and four copies a bit or two off), gray values
// random per family and a few apart inside one, as the scan hands them over.
std::vector<SimilarNodePtr> photos(std::size_t n, std::mt19937_64& gen) {
    std::vector<SimilarNodePtr> out;
    std::uint64_t fp = 0;
    std::vector<Int> gray(42);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 5 == 0) {
            fp = gen() & ((std::uint64_t{1} << 36) - 1);
            for (auto& v : gray) v = static_cast<Int>(gen() % 256);
        }
        auto mine = gray;
        mine[gen() % 42] += 20;
        out.push_back(std::make_shared<SimilarNode>(
            platform::URL::fileURLWithPath("/p/" + std::to_string(i)), std::to_string(i),
            bitsOf(i % 5 == 0 ? fp : fp ^ (std::uint64_t{1} << (gen() % 36))), mine,
            std::vector<Int>{}));
    }
    return out;
}

void nearPairsRows() {
    const std::size_t cores = platform::availableProcessorCount();
    std::printf("== every pair compared (NearPairs), %zu cores available ==\n", cores);
    std::printf("  %8s %9s %7s %10s %12s\n", "pictures", "threshold", "cores", "seconds",
                "near pairs");
    std::mt19937_64 gen(kSeed);
    for (std::size_t n : {2000, 20000}) {
        const auto nodes = photos(n, gen);
        for (Int threshold : {3, 6})
            for (std::size_t workers : {std::size_t{1}, cores}) {
                const auto t0 = Clock::now();
                const auto near = tessaly::near_pairs::findNow(
                    nodes, {threshold, threshold, 10}, workers);
                const double took = seconds(t0);
                std::size_t pairs = 0;
                for (const auto& row : near) pairs += row.size();
                std::printf("  %8zu %9lld %7zu %10.3f %12zu\n", n,
                            static_cast<long long>(threshold), workers, took, pairs / 2);
            }
    }
}

}  // namespace

int main() {
    nearPairsRows();
    std::printf("== band tables against a brute-force popcount scan (one thread) ==\n");
    std::printf(
        "  (random sets hold a near copy of one node in a hundred; pairs are node pairs)\n");
    std::printf("  %-22s %7s %9s %9s %10s %8s %11s %11s %11s %11s\n", "set", "nodes", "build s",
                "search s", "brute s", "brute/lsh", "pairs<=2", "found", "rule pairs",
                "rule found");
    std::mt19937_64 gen(kSeed);
    for (std::size_t n : {1000, 10000, 100000}) {
        std::vector<std::uint64_t> fps(n);
        for (auto& f : fps) f = gen() & ((std::uint64_t{1} << 36) - 1);
        // One node in a hundred is a near copy of the one before it, 1 or 2 bits away.
        for (std::size_t i = 1; i < n; i += 100) {
            fps[i] = fps[i - 1] ^ (std::uint64_t{1} << (gen() % 36));
            if (i % 200 == 1) fps[i] ^= std::uint64_t{1} << ((gen() % 35 + 1 + i) % 36);
        }
        runCase(("random " + std::to_string(n)).c_str(), fps);
    }
    runCase("identical 10000", std::vector<std::uint64_t>(10000, 0));
    std::vector<std::uint64_t> same(10000, gen() & ((std::uint64_t{1} << 36) - 1));
    runCase("identical 10000 (any)", same);
    return 0;
}
