#include "Tessaly/Tree/NearPairs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"
#include "Tessaly/Tree/BKTreeService.h"

namespace tessaly::near_pairs {
namespace {

// The pair loop's popcount: the x86-64 baseline has no instruction for it, so where the
// processor has one the loop is compiled a second time for it and picked at its first use.
// Not at load time (target_clones): that asks the processor at every start of the process,
// which under a hypervisor costs each run of the host more than its own start-up work.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define NEAR_PAIRS_POPCNT 1
#include <cpuid.h>
#endif

// The indexes j in [from, to) whose word lies within `limit` bits of `mine`.
[[gnu::always_inline]] inline void nearWordsIn(const std::uint64_t* words, std::size_t from,
                                               std::size_t to, std::uint64_t mine, int limit,
                                               std::vector<std::uint32_t>& out) {
    for (std::size_t j = from; j < to; ++j)
        if (std::popcount(mine ^ words[j]) <= limit) out.push_back(static_cast<std::uint32_t>(j));
}

#ifdef NEAR_PAIRS_POPCNT
__attribute__((target("popcnt"))) void nearWordsPopcnt(const std::uint64_t* words,
                                                       std::size_t from, std::size_t to,
                                                       std::uint64_t mine, int limit,
                                                       std::vector<std::uint32_t>& out) {
    nearWordsIn(words, from, to, mine, limit, out);
}

bool hasPopcnt() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_POPCNT) != 0;
    }();
    return has;
}
#endif

void nearWords(const std::uint64_t* words, std::size_t from, std::size_t to, std::uint64_t mine,
               int limit, std::vector<std::uint32_t>& out) {
#ifdef NEAR_PAIRS_POPCNT
    if (hasPopcnt()) return nearWordsPopcnt(words, from, to, mine, limit, out);
#endif
    nearWordsIn(words, from, to, mine, limit, out);
}

// Rows handed out at a time: enough to keep the hand-out off the hot path, few enough that
// the last rows (the shortest) spread over the workers.
constexpr std::size_t kRowsPerTake = 32;

struct Search {
    std::vector<SimilarNodePtr> nodes;
    Limits limits;
    std::function<bool()> stopped;
    std::function<void(Neighbours)> done;
    // One word per node; packedAll when every fingerprint is of one length and binary.
    std::vector<std::uint64_t> bits;
    bool packedAll = true;
    std::atomic<std::size_t> nextRow{0};
    std::atomic<std::size_t> running{0};
    // rows[i]: the nodes after i near it. Each row is written by the one worker that took it.
    std::vector<std::vector<std::uint32_t>> rows;

    bool nearFingerprint(std::size_t i, std::size_t j) const {
        if (packedAll) return std::popcount(bits[i] ^ bits[j]) <= limits.fingerprint;
        return BKTreeService::calculateGrayHamming(nodes[i]->fingerprint, nodes[j]->fingerprint,
                                                   0) <= limits.fingerprint;
    }
    bool nearGray(std::size_t i, std::size_t j) const {
        return BKTreeService::calculateGrayHamming(nodes[i]->grayData, nodes[j]->grayData,
                                                   limits.grayTolerance) <= limits.gray;
    }

    void work() {
        const std::size_t n = nodes.size();
        for (std::size_t from; (from = nextRow.fetch_add(kRowsPerTake)) < n;) {
            const std::size_t to = std::min(n, from + kRowsPerTake);
            for (std::size_t i = from; i < to; ++i) {
                if (stopped && stopped()) return;
                auto& row = rows[i];
                if (packedAll) {
                    // 64 bits never differ in more than 64 places.
                    const int limit = static_cast<int>(std::clamp<Int>(limits.fingerprint, -1, 64));
                    nearWords(bits.data(), i + 1, n, bits[i], limit, row);
                    std::erase_if(row, [&](std::uint32_t j) { return !nearGray(i, j); });
                } else {
                    for (std::size_t j = i + 1; j < n; ++j)
                        if (nearFingerprint(i, j) && nearGray(i, j))
                            row.push_back(static_cast<std::uint32_t>(j));
                }
            }
        }
    }

    Neighbours collect() {
        Neighbours out(nodes.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (std::uint32_t j : rows[i]) {
                out[i].push_back(j);
                out[j].push_back(static_cast<std::uint32_t>(i));
            }
        rows.clear();
        return out;
    }
};

void pack(Search& s) {
    const std::size_t length = s.nodes.empty() ? 0 : s.nodes.front()->fingerprint.size();
    s.packedAll = length <= 64;
    s.bits.assign(s.nodes.size(), 0);
    for (std::size_t i = 0; i < s.nodes.size() && s.packedAll; ++i) {
        const auto& fp = s.nodes[i]->fingerprint;
        if (fp.size() != length) s.packedAll = false;
        std::uint64_t v = 0;
        for (Int e : fp) {
            if (e != 0 && e != 1) s.packedAll = false;
            v = (v << 1) | static_cast<std::uint64_t>(e & 1);
        }
        s.bits[i] = v;
    }
}

}  // namespace

void find(const std::vector<SimilarNodePtr>& nodes, Limits limits, std::size_t workers,
          std::function<bool()> stopped, std::function<void(Neighbours)> done) {
    if (nodes.size() < 2) {
        if (done) done(Neighbours(nodes.size()));
        return;
    }
    auto s = std::make_shared<Search>();
    s->nodes = nodes;
    s->limits = limits;
    s->stopped = std::move(stopped);
    s->done = std::move(done);
    s->rows.resize(nodes.size());
    pack(*s);
    const std::size_t rowTakes = (nodes.size() + kRowsPerTake - 1) / kRowsPerTake;
    const std::size_t tasks = std::clamp<std::size_t>(workers, 1, rowTakes);
    s->running = tasks;
    for (std::size_t t = 0; t < tasks; ++t)
        platform::DispatchQueue::global().async([s] {
            s->work();
            if (s->running.fetch_sub(1) != 1) return;
            auto done = std::move(s->done);
            if (done) done(s->collect());
        });
}

Neighbours findNow(const std::vector<SimilarNodePtr>& nodes, Limits limits, std::size_t workers) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool ready = false;
        Neighbours result;
    };
    auto wait = std::make_shared<Wait>();
    find(nodes, limits, workers, nullptr, [wait](Neighbours found) {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->result = std::move(found);
        wait->ready = true;
        wait->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->ready; });
    return std::move(wait->result);
}

}  // namespace tessaly::near_pairs
