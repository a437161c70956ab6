#pragma once
// The results of one delete or shred request, shared by its loop and its countdown's handler.
// One lock orders an entry's result, the move to the next entry and the time-out, so a
// countdown that read the current entry before that entry's result was recorded cannot report
// it as timed out.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Quorvex/Helper.h"

namespace quorvex {

class RequestProgress {
  public:
    using errorKind = Helper::errorKind;

    // echoCount: the integers echoed per entry; 0 is delete's rule (two, or three when the
    // entry has more). `countdown` is told which entry is current (it may be null).
    RequestProgress(const OperationFolders& folder, OperationReply reply, Int moduleIndex,
                    size_t echoCount, std::weak_ptr<TimeCountdown> countdown = {});

    size_t size() const { return keys_.size(); }
    const std::string& key(size_t i) const { return keys_[i]; }

    // Before entry i: false when the request has answered already. With `stopped` it answers
    // now, entry i and every later one as stopped, and gives false.
    bool begin(size_t i, bool stopped);
    // The result of entry i; the countdown then points at the next entry. False when the
    // request had answered already (the result is dropped).
    bool record(size_t i, errorKind code);
    // The countdown ran out while it saw entry j as current: every entry without a result
    // from then on times out, and the request answers.
    void overTime(Int j);
    // Answers with what was recorded, unless the request has answered already.
    void finish();

  private:
    void setLocked(size_t i, errorKind code);
    void replyLocked();

    std::mutex mutex_;  // guards replied_, ok_, next_ and the entries below
    bool replied_ = false;
    bool ok_ = true;
    size_t next_ = 0;  // the first entry without a result
    std::vector<std::string> keys_;
    std::vector<std::vector<Int>> numbers_;
    platform::PlistDict resultMap_;
    OperationReply reply_;
    Int moduleIndex_;
    size_t echoCount_;
    std::weak_ptr<TimeCountdown> countdown_;
};

}  // namespace quorvex
