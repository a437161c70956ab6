/*
 * Gathers the outcome of a request entry by entry and answers the client at most once. The loop
 * calls begin before an entry, record after it and finish at the end, while overTime may cut in
 * between. Each of the four takes the same lock, and whichever answers first sets replied_, which
 * turns the later calls into no-ops.
 */
#include "Quorvex/RequestProgress.h"

#include <algorithm>

namespace quorvex {

namespace {

platform::PlistValue progressIntegers(const std::vector<Int>& numbers) {
    platform::PlistArray array;
    array.reserve(numbers.size());
    for (Int n : numbers) array.emplace_back(static_cast<platform::Int64>(n));
    return platform::PlistValue(std::move(array));
}

}  // namespace

RequestProgress::RequestProgress(const OperationFolders& folder, OperationReply reply,
                                 Int moduleIndex, size_t echoCount,
                                 std::weak_ptr<TimeCountdown> countdown)
    : reply_(std::move(reply)),
      moduleIndex_(moduleIndex),
      echoCount_(echoCount),
      countdown_(std::move(countdown)) {
    for (const auto& [key, numbers] : folder) {
        keys_.push_back(key);
        numbers_.push_back(numbers);
        resultMap_.set(key, progressIntegers(numbers));
    }
}

void RequestProgress::setLocked(size_t i, errorKind code) {
    const auto& numbers = numbers_[i];
    // With echoCount_ 0, {5, 6, 7, 8} is echoed as {5, 6, 7, code} and {5, 6} as {5, 6, code}.
    size_t count = echoCount_ ? echoCount_ : (numbers.size() > 2 ? 3 : 2);
    std::vector<Int> out(numbers.begin(), numbers.begin() + std::min(count, numbers.size()));
    out.push_back(static_cast<Int>(code));
    resultMap_.set(keys_[i], progressIntegers(out));
}

void RequestProgress::replyLocked() {
    replied_ = true;
    // Runs with the mutex held, so reply_ must not call back into a locking method here:
    // std::mutex is not recursive.
    reply_(makeOperationReply(ok_, resultMap_, moduleIndex_));
}

bool RequestProgress::begin(size_t i, bool stopped) {
    std::lock_guard lock(mutex_);
    // Once the time-out has answered, nothing it reported as not done is touched.
    if (replied_) return false;
    if (stopped) {
        for (size_t k = i; k < keys_.size(); ++k) setLocked(k, errorKind::stop);
        ok_ = false;
        replyLocked();
        return false;
    }
    return true;
}

bool RequestProgress::record(size_t i, errorKind code) {
    std::lock_guard lock(mutex_);
    if (replied_) return false;
    setLocked(i, code);
    if (code != errorKind::success) ok_ = false;
    next_ = i + 1;
    if (auto countdown = countdown_.lock()) countdown->setCurrentFinder(static_cast<Int>(next_));
    return true;
}

void RequestProgress::overTime(Int j) {
    std::lock_guard lock(mutex_);
    if (replied_) return;
    // If j is 2 but entry 2 has since been recorded, next_ is 3 and wins. A negative j counts as
    // 0, since the cast would make it huge.
    size_t from = std::max(j < 0 ? size_t(0) : static_cast<size_t>(j), next_);
    for (size_t i = from; i < keys_.size(); ++i) {
        setLocked(i, errorKind::overTime);
        ok_ = false;
    }
    replyLocked();
}

void RequestProgress::finish() {
    std::lock_guard lock(mutex_);
    if (!replied_) replyLocked();
}

}  // namespace quorvex
