/*
 * Tests each pair (i, j > i) of image nodes once and returns either both nodes' neighbour lists or
 * only their counts. A Comparer first brings the nodes' values into packed form; tasks then take
 * blocks of rows from a shared atomic counter and write only to their own State or to the rows
 * they took, so the pair loop needs no lock. The last task to end merges these results, crediting
 * a pair to both of its nodes, and calls done. The waiting variants block on a condition variable
 * until that call.
 */
#include "Tessaly/Tree/NearPairs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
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
    // A limit of -1 selects nothing, because a popcount is at least 0.
    for (std::size_t j = from; j < to; ++j)
        if (std::popcount(mine ^ words[j]) <= limit) out.push_back(static_cast<std::uint32_t>(j));
}

#ifdef NEAR_PAIRS_POPCNT
__attribute__((target("popcnt"))) void nearWordsPopcnt(const std::uint64_t* words,
                                                       std::size_t from, std::size_t to,
                                                       std::uint64_t mine, int limit,
                                                       std::vector<std::uint32_t>& out) {
    // The loop is inlined here and so built with the popcnt instruction; an ordinary call would
    // run the baseline build of it.
    nearWordsIn(words, from, to, mine, limit, out);
}

bool hasPopcnt() {
    // A static local is initialised once even when several workers arrive together, so the
    // processor is asked a single time.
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
    // Decided once per row, outside the loop over its pairs.
    if (hasPopcnt()) return nearWordsPopcnt(words, from, to, mine, limit, out);
#endif
    nearWordsIn(words, from, to, mine, limit, out);
}

// Rows handed out at a time: enough to keep the hand-out off the hot path, few enough that
// the last rows (the shortest) spread over the workers.
constexpr std::size_t kRowsPerTake = 32;

// The rows i of the pairs (i, j > i) handed out to a few tasks of the global queue, each with a
// State of its own; the last task to end calls finish with all of them.
template <class State>
void runRows(std::shared_ptr<const Comparer> comparer, std::size_t workers,
             std::function<bool()> stopped, std::function<void(State&, std::size_t)> row,
             std::function<void(std::vector<State>&)> finish) {
    // Shared by the tasks through a shared_ptr, so it lives until the last of them lets go. It
    // also owns the comparer that the row functions reach by raw pointer.
    struct Job {
        std::shared_ptr<const Comparer> comparer;
        std::function<bool()> stopped;
        std::function<void(State&, std::size_t)> row;
        std::function<void(std::vector<State>&)> finish;
        std::vector<State> states;
        std::atomic<std::size_t> nextRow{0};
        std::atomic<std::size_t> running{0};

        void work(State& state) {
            const std::size_t n = comparer->size();
            // fetch_add gives each caller a block of its own. With 70 rows the blocks start at 0,
            // 32 and 64, the last is cut to 64..69, and a task that draws 96 or more ends.
            for (std::size_t from; (from = nextRow.fetch_add(kRowsPerTake)) < n;) {
                const std::size_t to = std::min(n, from + kRowsPerTake);
                for (std::size_t i = from; i < to; ++i) {
                    // Ends this task only; the others ask for themselves before their next row.
                    // Returning still leads to the countdown of running, so finish is reached
                    // after a stop too.
                    if (stopped && stopped()) return;
                    row(state, i);
                }
            }
        }
    };
    auto job = std::make_shared<Job>();
    // Rounded up, so that no more tasks start than there are blocks: 70 rows make 3 blocks, and 8
    // workers become 3 tasks. Zero workers become 1. The size is read here because comparer is
    // moved away below.
    const std::size_t rowTakes = (comparer->size() + kRowsPerTake - 1) / kRowsPerTake;
    const std::size_t tasks = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(rowTakes, 1));
    job->comparer = std::move(comparer);
    job->stopped = std::move(stopped);
    job->row = std::move(row);
    job->finish = std::move(finish);
    // The states and the running count are complete before the first task is queued. Tasks keep
    // references into states, so it must not be resized later, and a task ending before running
    // was set would subtract from zero, so finish would not come.
    job->states.resize(tasks);
    job->running = tasks;
    for (std::size_t t = 0; t < tasks; ++t)
        platform::DispatchQueue::global().async([job, t] {
            job->work(job->states[t]);
            // fetch_sub returns the value before the subtraction, so only the last task sees 1. By
            // then the others have finished writing their states.
            if (job->running.fetch_sub(1) != 1) return;
            // Moved out of the job so that what finish captured is released when this task ends,
            // even if another task's closure still holds the job.
            auto finish = std::move(job->finish);
            if (finish) finish(job->states);
        });
}

// Turns a call that reports through a callback into one that returns the result. The callback
// shares ownership of the Wait, so its notify stays valid even if the waiting thread has already
// woken and returned. If the callback never comes, this blocks for good.
template <class Result>
Result waitFor(const std::function<void(std::function<void(Result)>)>& start) {
    struct Wait {
        std::mutex mutex;  // guards ready and result (with cv)
        std::condition_variable cv;
        bool ready = false;
        Result result;
    };
    auto wait = std::make_shared<Wait>();
    start([wait](Result found) {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->result = std::move(found);
        wait->ready = true;
        wait->cv.notify_all();
    });
    // Locked only after start has returned: for fewer than two nodes the callback runs inside
    // start on this same thread and takes the mutex itself. The ready flag then lets the wait pass
    // at once.
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->ready; });
    return std::move(wait->result);
}

// Buffers a task reuses from row to row: words takes the indexes that pass the fingerprint test,
// near those that pass the gray test as well.
struct Scratch {
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> near;
};

}  // namespace

// Nodes must not be null. Where packing is ruled out the comparisons read the nodes' own vectors,
// so those must not change while a Comparer is in use.
Comparer::Comparer(std::vector<SimilarNodePtr> nodes, Limits limits)
    : nodes_(std::move(nodes)), limits_(limits) {
    const std::size_t length = nodes_.empty() ? 0 : nodes_.front()->fingerprint.size();
    packedBits_ = length <= 64;
    bits_.assign(nodes_.size(), 0);
    for (std::size_t i = 0; i < nodes_.size() && packedBits_; ++i) {
        const auto& fp = nodes_[i]->fingerprint;
        if (fp.size() != length) packedBits_ = false;
        std::uint64_t v = 0;
        for (Int e : fp) {
            if (e != 0 && e != 1) packedBits_ = false;
            // The first value ends up in the highest used bit: 1, 0, 1, 1 becomes 1011, which is
            // 11. One value other than 0 or 1, or one differing length, turns packing off for the
            // whole list, and bits_ is then not read.
            v = (v << 1) | static_cast<std::uint64_t>(e & 1);
        }
        bits_[i] = v;
    }
    grayLength_ = nodes_.empty() ? 0 : nodes_.front()->grayData.size();
    // Differences of byte values lie within -255 to 255, so a tolerance in this range fits the int
    // arithmetic of nearGray; others take the unpacked path.
    packedGray_ = limits_.grayTolerance >= 0 && limits_.grayTolerance < 256;
    for (std::size_t i = 0; i < nodes_.size() && packedGray_; ++i) {
        const auto& gray = nodes_[i]->grayData;
        packedGray_ = gray.size() == grayLength_ &&
                      std::all_of(gray.begin(), gray.end(), [](Int v) { return v >= 0 && v < 256; });
    }
    if (!packedGray_) return;
    // Node i's values start at i * grayLength_, which holds only because all nodes were found to
    // have the same number of them.
    gray_.reserve(nodes_.size() * grayLength_);
    for (const auto& node : nodes_)
        for (Int v : node->grayData) gray_.push_back(static_cast<std::uint8_t>(v));
}

bool Comparer::nearFingerprint(std::size_t i, std::size_t j) const {
    // XOR leaves a 1 where the values differ: 1011 against 1001 gives 0010, a distance of 1.
    if (packedBits_) return std::popcount(bits_[i] ^ bits_[j]) <= limits_.fingerprint;
    return BKTreeService::calculateGrayHamming(nodes_[i]->fingerprint, nodes_[j]->fingerprint, 0) <=
           limits_.fingerprint;
}

bool Comparer::nearGray(std::size_t i, std::size_t j) const {
    if (!packedGray_)
        return BKTreeService::calculateGrayHamming(nodes_[i]->grayData, nodes_[j]->grayData,
                                                   limits_.grayTolerance) <= limits_.gray;
    const std::uint8_t* a = gray_.data() + i * grayLength_;
    const std::uint8_t* b = gray_.data() + j * grayLength_;
    const int tolerance = static_cast<int>(limits_.grayTolerance);
    Int differ = 0;
    for (std::size_t k = 0; k < grayLength_; ++k) {
        const int d = static_cast<int>(a[k]) - static_cast<int>(b[k]);
        // Adds 1 for a difference beyond the tolerance on either side, without a branch. At
        // tolerance 10, 200 against 185 counts and 200 against 195 does not.
        differ += (d > tolerance) | (d < -tolerance);
    }
    return differ <= limits_.gray;
}

// Appends without clearing out, while scratch is cleared on the packed path, so the two must be
// different vectors.
void Comparer::nearIn(std::size_t i, std::size_t from, std::size_t to,
                      std::vector<std::uint32_t>& out, std::vector<std::uint32_t>& scratch) const {
    if (!packedBits_) {
        for (std::size_t j = from; j < to; ++j)
            if (near(i, j)) out.push_back(static_cast<std::uint32_t>(j));
        return;
    }
    // 64 bits never differ in more than 64 places.
    const int limit = static_cast<int>(std::clamp<Int>(limits_.fingerprint, -1, 64));
    scratch.clear();
    nearWords(bits_.data(), from, to, bits_[i], limit, scratch);
    for (std::uint32_t j : scratch)
        if (nearGray(i, j)) out.push_back(j);
}

void find(const std::vector<SimilarNodePtr>& nodes, Limits limits, std::size_t workers,
          std::function<bool()> stopped, std::function<void(Neighbours)> done) {
    if (nodes.size() < 2) {
        if (done) done(Neighbours(nodes.size()));
        return;
    }
    auto comparer = std::make_shared<const Comparer>(nodes, limits);
    // rows[i]: the nodes after i near it. Each row is written by the one worker that took it.
    auto rows = std::make_shared<Neighbours>(nodes.size());
    // The row function holds raw pointers: the job keeps the comparer alive, and the finish
    // function keeps rows alive until the last task is through.
    runRows<Scratch>(
        comparer, workers, std::move(stopped),
        [comparer = comparer.get(), rows = rows.get()](Scratch& s, std::size_t i) {
            comparer->nearIn(i, i + 1, comparer->size(), (*rows)[i], s.words);
        },
        [rows, done = std::move(done)](std::vector<Scratch>&) {
            Neighbours out(rows->size());
            // Mirrors each pair and keeps the lists ascending: list j first receives the smaller i
            // in order, then its own row. Pairs (0,2), (1,2), (2,3) give node 2 the list 0, 1, 3.
            // After a stop the lists are incomplete but still symmetric.
            for (std::size_t i = 0; i < rows->size(); ++i)
                for (std::uint32_t j : (*rows)[i]) {
                    out[i].push_back(j);
                    out[j].push_back(static_cast<std::uint32_t>(i));
                }
            // Frees the one-sided rows before done runs, so that both forms are not held during
            // it.
            rows->clear();
            if (done) done(std::move(out));
        });
}

Neighbours findNow(const std::vector<SimilarNodePtr>& nodes, Limits limits, std::size_t workers) {
    // Capturing by reference is sound because waitFor does not return before done has been called.
    return waitFor<Neighbours>([&](std::function<void(Neighbours)> done) {
        find(nodes, limits, workers, nullptr, std::move(done));
    });
}

void countNear(std::shared_ptr<const Comparer> comparer, std::size_t workers,
               std::function<bool()> stopped, std::function<void(Counts)> done) {
    // A null comparer yields an empty result, a single node a count of 0.
    if (!comparer || comparer->size() < 2) {
        if (done) done(Counts(comparer ? comparer->size() : 0, 0));
        return;
    }
    // Each task counts into an array of its own, since a row also raises the counts of later nodes
    // that belong to other tasks' rows.
    struct Counting {
        Counts counts;
        Scratch scratch;
    };
    const std::size_t n = comparer->size();
    const Comparer* raw = comparer.get();
    runRows<Counting>(
        std::move(comparer), workers, std::move(stopped),
        [raw, n](Counting& c, std::size_t i) {
            // Allocated at the task's first row; a task that got none leaves it empty and adds
            // nothing to the total.
            if (c.counts.empty()) c.counts.assign(n, 0);
            c.scratch.near.clear();
            raw->nearIn(i, i + 1, n, c.scratch.near, c.scratch.words);
            c.counts[i] += static_cast<std::uint32_t>(c.scratch.near.size());
            // The pair counts for its other end too: if row 0 finds 2 and 3, node 0 gains 2 and
            // nodes 2 and 3 gain 1 each.
            for (std::uint32_t j : c.scratch.near) ++c.counts[j];
        },
        [n, done = std::move(done)](std::vector<Counting>& states) {
            Counts total(n, 0);
            for (const auto& state : states)
                for (std::size_t i = 0; i < state.counts.size(); ++i) total[i] += state.counts[i];
            if (done) done(std::move(total));
        });
}

Counts countNearNow(std::shared_ptr<const Comparer> comparer, std::size_t workers) {
    return waitFor<Counts>([&](std::function<void(Counts)> done) {
        // The move out of the captured parameter relies on waitFor calling this function exactly
        // once.
        countNear(std::move(comparer), workers, nullptr, std::move(done));
    });
}

}  // namespace tessaly::near_pairs
