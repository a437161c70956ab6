#pragma once
// Records the callbacks of scans that report on worker threads (the system-junk scan, disk
// usage): every record is taken under a lock, and whether any completion came on the test's
// thread. A completion also posts an empty block to the main queue, so a pumping test wakes.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/ScanCallbacks.h"

namespace scantest {

class ThreadedRecorder {
  public:
    explicit ThreadedRecorder(std::thread::id main) : main_(main) {}

    tessaly::ProgressCallback onProgress() {
        return [this](const std::string& path, tessaly::Int64 size) {
            std::lock_guard<std::mutex> lock(m_);
            progress_.emplace_back(path, size);
        };
    }
    tessaly::PercentCallback onPercent() {
        return [this](float f) {
            std::lock_guard<std::mutex> lock(m_);
            percent_.push_back(f);
        };
    }
    tessaly::SingleDoneCallback onSingleDone() {
        return [this](tessaly::Int index, tessaly::Int64 size) {
            std::lock_guard<std::mutex> lock(m_);
            noteThread();
            events_.push_back("single " + std::to_string(index) + " " + std::to_string(size));
        };
    }
    tessaly::JunkDoneCallback onJunkDone() {
        return [this](const tessaly::JunkResults& results) {
            std::lock_guard<std::mutex> lock(m_);
            noteThread();
            events_.push_back("done");
            junk_ = results;
            completed();
        };
    }
    tessaly::FeatureDoneCallback onFeatureDone(std::string label = "done") {
        return [this, label](const std::shared_ptr<tessaly::FeatureInformation>& f,
                             tessaly::Int64 size) {
            std::lock_guard<std::mutex> lock(m_);
            noteThread();
            events_.push_back(label + " " + std::to_string(size));
            feature_ = f;
            total_ = size;
            completed();
        };
    }

    int doneCalls() const { return doneCalls_.load(); }
    std::vector<std::string> events() const { return locked(events_); }
    std::vector<float> percent() const { return locked(percent_); }
    std::vector<std::pair<std::string, tessaly::Int64>> progress() const {
        return locked(progress_);
    }
    tessaly::JunkResults junk() const { return locked(junk_); }
    tessaly::Int64 total() const { return locked(total_); }
    std::shared_ptr<tessaly::FeatureInformation> feature() const { return locked(feature_); }
    // Whether a completion callback came on the test's own thread.
    bool completionOnMain() const { return locked(completionOnMain_); }

  private:
    template <class T>
    T locked(const T& value) const {
        std::lock_guard<std::mutex> lock(m_);
        return value;
    }
    // Counts a completion and wakes a test pumping the main loop for it.
    void completed() {
        doneCalls_.fetch_add(1);
        platform::DispatchQueue::main().async([] {});
    }
    void noteThread() {
        completionOnMain_ = completionOnMain_ || std::this_thread::get_id() == main_;
    }

    std::thread::id main_;
    mutable std::mutex m_;
    std::vector<std::string> events_;
    std::vector<float> percent_;
    std::vector<std::pair<std::string, tessaly::Int64>> progress_;
    tessaly::JunkResults junk_;
    std::shared_ptr<tessaly::FeatureInformation> feature_;
    tessaly::Int64 total_ = -1;
    bool completionOnMain_ = false;
    std::atomic<int> doneCalls_{0};
};

}  // namespace scantest
