/*
 * Finds nodes with close fingerprints without comparing every pair. generaTable cuts fingerprints
 * into bands and files a node in one table per ordered selection of bands, keyed by those bands'
 * values; search draws bands at random for a node, looks up their key and keeps the nodes within a
 * distance limit. Both split the work into tasks on the global queue and leave the merging to the
 * serial runner. Search tasks read tableDicts without a lock and need the cutArray generaTable
 * wrote, so a search must start after allFinish and end before the next generaTable.
 */
#include "Tessaly/Tree/LSHService.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/System/Random.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Tree/BKTreeService.h"
#include "Tessaly/Units/ScanStatusTable.h"

namespace tessaly {
namespace {

using Int = platform::Int;
using Runner = std::shared_ptr<platform::SerialGCDService>;

// The probe always draws among six bands, the band count of every scan's fingerprints.
constexpr Int kProbeBands = 6;

// Without a feature there is no scan state to ask, so the work counts as not suspended.
bool suspended(const std::shared_ptr<FeatureInformation>& feature) {
    return feature && ScanStatusTable::is(feature->finderID(), ScanState::suspend);
}

// A merge step, handed to the runner without waiting (again unless the runner was stopped): a
// task that waited for the runner would hold a pool thread, and thousands of node tasks would
// make the pool grow to its limit.
void merge(const Runner& runner, std::function<void()> step) {
    // Without a runner the step is dropped, together with the completion call it may carry.
    if (!runner) return;
    platform::asyncRunRetrying(runner, std::move(step));
}

// Reads the values as binary digits that continue v: fold(0, {1, 0, 1}) is 5. Folding two bands
// one after the other equals folding them joined, which lets filing and probing build the same key
// in different ways. Unsigned arithmetic wraps past 64 bits alike on both sides.
std::uint64_t fold(std::uint64_t v, const std::vector<Int>& values) {
    for (Int e : values) v = 2 * v + static_cast<std::uint64_t>(e);
    return v;
}

// Every ordered selection of t of the bands 0 .. b - 1, in lexicographic order: the position of
// a selection is its table number.
std::vector<std::vector<Int>> orderedSelections(Int b, Int t) {
    std::vector<std::vector<Int>> out;
    // A selection size that cannot be met gives no tables; generaTable then files nothing but
    // still finishes.
    if (t < 1 || t > b) return out;
    std::vector<Int> current;
    std::vector<bool> used(static_cast<std::size_t>(b), false);
    // Depth-first walk that takes the lowest unused band first and undoes its choice on return.
    // For b = 3 and t = 2 it yields 01, 02, 10, 12, 20, 21, so bands 1 and 0 in that order belong
    // to table 2.
    std::function<void()> walk = [&] {
        if (static_cast<Int>(current.size()) == t) {
            out.push_back(current);
            return;
        }
        for (Int i = 0; i < b; ++i) {
            if (used[static_cast<std::size_t>(i)]) continue;
            used[static_cast<std::size_t>(i)] = true;
            current.push_back(i);
            walk();
            current.pop_back();
            used[static_cast<std::size_t>(i)] = false;
        }
    };
    walk();
    return out;
}

// The candidates of one probe, in the order the tables yield them. Nodes of one fingerprint
// probing one key find the same list, so it is worked out once and shared by them.
struct Candidates {
    std::vector<SimilarNodePtr> ordered;
    // The same nodes as in ordered, for a quick test whether a node may reuse this list.
    std::unordered_set<const SimilarNode*> members;
};
using CandidatesPtr = std::shared_ptr<const Candidates>;

struct ProbeKey {
    // The key alone would not do: the distances of a list are measured from this fingerprint, so
    // two fingerprints that share a key can keep different nodes.
    std::vector<Int> fingerprint;
    Int key;
    bool operator==(const ProbeKey&) const = default;
};
struct ProbeKeyHash {
    std::size_t operator()(const ProbeKey& k) const {
        std::size_t h = std::hash<Int>{}(k.key);
        // Multiplying before each value is mixed in makes the hash depend on the positions of the
        // values, not just on which values occur.
        for (Int v : k.fingerprint) h = h * 1099511628211ull ^ static_cast<std::size_t>(v);
        return h;
    }
};

// A probe's finds: the probing node, its candidates, and whether they are the shared list of
// its (fingerprint, key), which every node probing that key finds alike.
struct Probe {
    SimilarNodePtr node;
    CandidatesPtr candidates;
    // Empty when the tables did not hold the probing node and it was added to a list of its own.
    std::optional<ProbeKey> shared;
};
using Partial = std::vector<Probe>;

// Of the nodes whose probes found one shared list, the one of the greatest path stands for it,
// whatever order the chunks merge in.
bool standsBefore(const SimilarNodePtr& a, const SimilarNodePtr& b) {
    if (a->url.path() != b->url.path()) return a->url.path() > b->url.path();
    return a->name > b->name;
}

// The state of one search call, kept alive by the tasks and merge steps that hold it. chunks and
// finish are set before the first task starts and are not changed afterwards.
struct SearchRun {
    std::size_t chunks = 0;
    std::function<void(const LSHService::SearchResult&)> finish;
    // Changed only on the runner.
    std::size_t merged = 0;
    LSHService::SearchResult result;
    // The node under which a shared list currently stands in result, so that a later probe with
    // the same list replaces that entry instead of adding a second one.
    std::unordered_map<ProbeKey, SimilarNodePtr, ProbeKeyHash> representativeOf;
    // Shared by the chunk tasks.
    std::mutex memoMutex;  // guards memo
    std::unordered_map<ProbeKey, CandidatesPtr, ProbeKeyHash> memo;
};

}  // namespace

LSHService& LSHService::shard() {
    // Tasks capture this without owning it; the static instance lives until the program exits.
    static LSHService instance;
    return instance;
}

LSHService::LSHService() = default;

void LSHService::setRandomSource(RandomSource source) {
    // search copies the source when it starts, so a new source takes effect with the next search.
    randomSource_ = std::move(source);
}

std::string LSHService::getHashString(const std::vector<Int>& fingerprint) const {
    return BKTreeService::getHashString(fingerprint);
}

LSHService::Int LSHService::arrayBinary2Dec(const std::vector<Int>& array) const {
    // Must stay the same computation as the keys in generaTable, or probes would miss the filed
    // nodes.
    return static_cast<Int>(fold(0, array));
}

void LSHService::generaTable(const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                             const std::vector<SimilarNodePtr>& similarNodes, Int cutLength,
                             Int threshold, const std::shared_ptr<FeatureInformation>& featureInfo,
                             std::function<void()> allFinish) {
    // Runs on the calling thread while merge steps fill the tables on the runner, so no earlier
    // filing or search may still be under way.
    tableDicts.clear();
    if (similarNodes.empty()) {
        // Nothing to file: allFinish still comes once, from the runner.
        if (serialQueue)
            serialQueue->asyncRun(
                allFinish ? allFinish : [] {}, [](auto) {});
        return;
    }
    const Int length = cutLength < 1 ? 0 : cutLength;
    // The first node sets the band count for the whole list, so it must not be null. A fingerprint
    // of 64 values cut by 10 gives 6 bands; the last 4 values enter no key.
    const Int bands =
        length == 0 ? 0 : static_cast<Int>(similarNodes.front()->fingerprint.size()) / length;
    // Bands are cut before any task is queued, so the tasks only read them. A fingerprint too
    // short for a band ends up with fewer bands and is later left out of the tables that need the
    // missing ones.
    for (const auto& node : similarNodes) {
        node->cutArray.clear();
        for (Int b = 0; b < bands; ++b) {
            auto first = node->fingerprint.begin() + b * length;
            if (node->fingerprint.end() - first < length) break;  // a shorter fingerprint
            node->cutArray.emplace_back(first, first + length);
        }
    }
    auto selections =
        std::make_shared<const std::vector<std::vector<Int>>>(orderedSelections(bands, threshold));
    // Nodes are filed in runs of kFileRun per task, one merge step per run: a task and a merge
    // per node cost more than the filing itself.
    constexpr std::size_t kFileRun = 256;
    auto counter = std::make_shared<std::size_t>(0);
    // Rounded up, so that a last, shorter run counts too: 600 nodes give 3 runs of 256, 256 and
    // 88.
    const std::size_t runs = (similarNodes.size() + kFileRun - 1) / kFileRun;
    auto finish = std::make_shared<std::function<void()>>(std::move(allFinish));
    // Multiplying by 2^length makes room for the next band: with length 2, bands {1, 0} and {1, 1}
    // give 2 * 4 + 3 = 11, the same as folding 1, 0, 1, 1. From 64 values on, the earlier bands
    // would be shifted out of the 64 bits entirely, which a factor of 0 reproduces.
    const std::uint64_t shift = length < 64 ? (std::uint64_t{1} << length) : 0;
    for (std::size_t from = 0; from < similarNodes.size(); from += kFileRun) {
        const auto first = similarNodes.begin() + static_cast<std::ptrdiff_t>(from);
        std::vector<SimilarNodePtr> run(first, first + static_cast<std::ptrdiff_t>(std::min(
                                                           kFileRun, similarNodes.size() - from)));
        platform::DispatchQueue::global().async([this, run = std::move(run), selections, counter,
                                                 runs, finish, serialQueue, featureInfo, shift] {
            // keys[n * tables + i]: node n's key in table i, where has[...] says it is filed.
            const std::size_t tables = selections->size();
            std::vector<Int> keys(run.size() * tables, 0);
            std::vector<char> has(run.size() * tables, 0);
            for (std::size_t n = 0; n < run.size(); ++n) {
                // A suspended scan skips the nodes but not the merge step below, so the counter
                // still reaches runs and allFinish comes.
                if (suspended(featureInfo)) continue;
                std::vector<std::uint64_t> bandValue;
                // Each band is folded once here and reused by every table that selects it.
                for (const auto& band : run[n]->cutArray) bandValue.push_back(fold(0, band));
                for (std::size_t i = 0; i < tables; ++i) {
                    std::uint64_t key = 0;
                    bool whole = true;
                    for (Int b : (*selections)[i]) {
                        // A selection that names a band this node lacks gives no key; a partial
                        // key would file the node among unrelated ones.
                        if (static_cast<std::size_t>(b) >= bandValue.size()) whole = false;
                        if (!whole) break;
                        key = key * shift + bandValue[static_cast<std::size_t>(b)];
                    }
                    if (!whole) continue;
                    keys[n * tables + i] = static_cast<Int>(key);
                    has[n * tables + i] = 1;
                }
            }
            merge(serialQueue, [this, run, keys = std::move(keys), has = std::move(has), tables,
                                counter, runs, finish] {
                // Needs no atomic, since only merge steps on the serial runner touch the counter.
                ++*counter;
                for (std::size_t i = 0; i < tables; ++i) {
                    Table* table = nullptr;
                    for (std::size_t n = 0; n < run.size(); ++n) {
                        if (!has[n * tables + i]) continue;
                        // The table is created only when a node of this run belongs in it, and
                        // looked up once per run rather than once per node.
                        if (!table) table = &tableDicts[static_cast<Int>(i)];
                        (*table)[keys[n * tables + i]].push_back(run[n]);
                    }
                }
                // The step that completes the count calls allFinish on the runner, after the nodes
                // of every run are filed.
                if (*counter == runs && *finish) (*finish)();
            });
        });
    }
}

void LSHService::search(const std::vector<SimilarNodePtr>& similarNodes, Int cutLength,
                        Int tableThrethod, Int threthold,
                        const std::shared_ptr<platform::SerialGCDService>& serialQueue,
                        const std::shared_ptr<FeatureInformation>& featureInfo,
                        std::function<void(const SearchResult&)> finish) {
    // Here finish is called at once on the caller's thread; the other paths call it from the
    // runner.
    if (suspended(featureInfo)) {
        if (finish) finish({});
        return;
    }
    auto run = std::make_shared<SearchRun>();
    run->finish = std::move(finish);
    if (similarNodes.empty()) {
        if (serialQueue)
            serialQueue->asyncRun(
                [run] {
                    if (run->finish) run->finish(run->result);
                },
                [](auto) {});
        return;
    }
    const std::size_t n = similarNodes.size();
    // In this method cutLength is the number of nodes per task, not the band length it is in
    // generaTable. With 10 nodes and 4 per task there are 3 chunks of 4, 4 and 2.
    const std::size_t c = cutLength < 1 ? 1 : static_cast<std::size_t>(cutLength);
    run->chunks = (n + c - 1) / c;
    // The source receives the chunk number, so it can give each task a generator of its own whose
    // draws do not depend on which task runs first.
    RandomSource source = randomSource_;
    if (!source)
        source = [](std::size_t) { return std::function<std::uint32_t()>(platform::arc4random); };

    for (std::size_t chunk = 0; chunk < run->chunks; ++chunk) {
        const std::size_t from = chunk * c, to = std::min(n, from + c);
        std::vector<SimilarNodePtr> nodes(similarNodes.begin() + static_cast<std::ptrdiff_t>(from),
                                          similarNodes.begin() + static_cast<std::ptrdiff_t>(to));
        platform::DispatchQueue::global().async([this, run, nodes = std::move(nodes), chunk, source,
                                                 tableThrethod, threthold, serialQueue,
                                                 featureInfo] {
            auto partial = std::make_shared<Partial>();
            // A suspended chunk finds nothing but still hands in its empty partial, as finish
            // waits for merged to reach chunks.
            if (!suspended(featureInfo)) {
                auto draw = source(chunk);
                for (const auto& node : nodes) {
                    // The draw below needs this check: more than six different bands could not be
                    // drawn and the loop would not end, and a node with fewer than six bands would
                    // be indexed past its end.
                    if (tableThrethod < 1 || tableThrethod > kProbeBands ||
                        static_cast<Int>(node->cutArray.size()) < kProbeBands)
                        continue;  // no probe: the node finds only itself
                    std::vector<Int> probe;
                    bool drawn[kProbeBands] = {};
                    for (Int k = 0; k < tableThrethod; ++k) {
                        Int r;
                        // Repeats until the band is a new one: draws of 3, 3, 5 give bands 3 and
                        // 5. Their order matters, since 3, 5 and 5, 3 form different keys filed in
                        // different tables.
                        do r = static_cast<Int>(draw() % kProbeBands);
                        while (drawn[r]);
                        drawn[r] = true;
                        const auto& band = node->cutArray[static_cast<std::size_t>(r)];
                        probe.insert(probe.end(), band.begin(), band.end());
                    }
                    const Int key = arrayBinary2Dec(probe);

                    ProbeKey memoKey{node->fingerprint, key};
                    CandidatesPtr found;
                    bool shared = false;
                    {
                        std::lock_guard<std::mutex> lock(run->memoMutex);
                        auto it = run->memo.find(memoKey);
                        // A stored list serves only a node that is in it. One with the same
                        // fingerprint that the tables do not hold must build its own list, which
                        // adds the node itself.
                        if (it != run->memo.end() && it->second->members.count(node.get())) {
                            found = it->second;
                            shared = true;
                        }
                    }
                    // Built outside the lock so that other tasks are not held up. Two tasks may
                    // work out the same list at the same time; emplace then keeps the first one.
                    if (!found) {
                        auto fresh = std::make_shared<Candidates>();
                        std::unordered_set<const SimilarNode*> judged;
                        bool self = false;
                        // The key does not tell which selection it came from, so every table is
                        // asked. Nodes filed under the same key through other bands come up too,
                        // and the distance check decides on them.
                        for (const auto& [number, table] : tableDicts) {
                            auto list = table.find(key);
                            if (list == table.end()) continue;
                            for (const auto& o : list->second) {
                                // Each node is judged once, however many tables file it.
                                if (!judged.insert(o.get()).second) continue;
                                const bool isSelf = o.get() == node.get();
                                self = self || isSelf;
                                // The tolerance of 0 makes the distance the number of positions
                                // that differ at all: 1, 0, 1 and 1, 1, 1 are 1 apart. The node
                                // itself is kept whatever the limit.
                                if (isSelf ||
                                    BKTreeService::calculateGrayHamming(
                                        node->fingerprint, o->fingerprint, 0) <= threthold) {
                                    fresh->ordered.push_back(o);
                                    fresh->members.insert(o.get());
                                }
                            }
                        }
                        // A node can be absent from the tables, for instance when filing skipped
                        // it. It joins its own list, which is then not stored, because it does not
                        // hold for other nodes.
                        if (!self) {
                            fresh->ordered.push_back(node);
                            fresh->members.insert(node.get());
                        } else {
                            shared = true;
                            std::lock_guard<std::mutex> lock(run->memoMutex);
                            run->memo.emplace(memoKey, fresh);
                        }
                        found = fresh;
                    }
                    // A list of one holds just the probing node, so there is no group to report.
                    if (found->ordered.size() < 2) continue;
                    partial->push_back(
                        {node, found,
                         shared ? std::optional<ProbeKey>(std::move(memoKey)) : std::nullopt});
                }
            }
            merge(serialQueue, [run, partial] {
                ++run->merged;
                for (const auto& probe : *partial) {
                    // The probing node stands for what it found: every distance was measured
                    // from it.
                    SimilarNodePtr representative = probe.node;
                    // Lists with the same key count as one group. If the probes of "/a" and "/b"
                    // share a list, the group ends up under "/b" in either merge order: "/b"
                    // replaces an entry of "/a", and "/a" is skipped after "/b".
                    if (probe.shared) {
                        auto [it, fresh] =
                            run->representativeOf.emplace(*probe.shared, representative);
                        if (!fresh) {
                            if (!standsBefore(representative, it->second)) continue;
                            run->result.erase(it->second);
                            it->second = representative;
                        }
                    }
                    // Filled from this probe's own candidates, so an entry erased above is rebuilt
                    // in full under the new representative, which is left out of its own members.
                    auto& members = run->result[representative];
                    for (const auto& o : probe.candidates->ordered)
                        if (!SimilarNode::Equal{}(o, representative)) members.insert(o);
                }
                // Chunks may merge in any order; the last one hands over the result, on the
                // runner.
                if (run->merged == run->chunks && run->finish) run->finish(run->result);
            });
        });
    }
}

}  // namespace tessaly
