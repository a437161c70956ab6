/*
 * Keeps one process-wide map of scan states behind a mutex, with an atomic count of suspended
 * entries beside it. Changes are made under the lock and refresh the count where it may have
 * moved; reads hand out copies. Asking about suspend needs the lock only while the count is above
 * zero.
 */
#include "Tessaly/Units/ScanStatusTable.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tessaly {
namespace {

constexpr platform::Int raw(ScanState s) { return static_cast<platform::Int>(s); }

struct Table {
    std::mutex m;  // guards entries
    std::map<platform::Int, platform::Int> entries;
    // How many entries read suspend: walks ask at every item whether they are stopped, and
    // while nothing is, the answer needs no lock.
    std::atomic<size_t> suspended{0};
};

// Never deleted, so a thread still running during exit does not meet a destroyed mutex or map.
Table& table() {
    static Table* t = new Table();  // lives until the process ends
    return *t;
}

// Under the lock, after every change of the table.
void recountSuspended(Table& t) {
    // Counted afresh, not adjusted, so replacing the whole map or setting the same state twice
    // cannot make it drift: states 2, 0, 2 give 2.
    const auto suspend = raw(ScanState::suspend);
    t.suspended.store(static_cast<size_t>(std::count_if(
                          t.entries.begin(), t.entries.end(),
                          [&](const auto& entry) { return entry.second == suspend; })),
                      std::memory_order_release);
}

}  // namespace

std::map<platform::Int, platform::Int> ScanStatusTable::all() {
    std::lock_guard<std::mutex> lock(table().m);
    return table().entries;
}
void ScanStatusTable::setAll(std::map<Int, Int> entries) {
    std::lock_guard<std::mutex> lock(table().m);
    table().entries = std::move(entries);
    recountSuspended(table());
}
std::optional<platform::Int> ScanStatusTable::entry(Int finderID) {
    std::lock_guard<std::mutex> lock(table().m);
    auto it = table().entries.find(finderID);
    if (it == table().entries.end()) return std::nullopt;
    return it->second;
}
void ScanStatusTable::set(Int finderID, Int state) {
    std::lock_guard<std::mutex> lock(table().m);
    table().entries[finderID] = state;
    recountSuspended(table());
}
bool ScanStatusTable::startUnlessStarted(Int finderID) {
    std::lock_guard<std::mutex> lock(table().m);
    // A new entry reads start and adds no suspended one, so the count stays right without a
    // recount.
    auto [it, inserted] = table().entries.try_emplace(finderID, raw(ScanState::start));
    if (inserted) return true;
    if (it->second == raw(ScanState::start)) return false;
    // The old state may have been suspend, hence the recount after it. Test and change share one
    // lock, so a second caller finds start and gets false.
    it->second = raw(ScanState::start);
    recountSuspended(table());
    return true;
}
bool ScanStatusTable::is(Int finderID, ScanState state) {
    if (state == ScanState::suspend && table().suspended.load(std::memory_order_acquire) == 0)
        return false;
    auto v = entry(finderID);
    return v && *v == raw(state);
}

}  // namespace tessaly
