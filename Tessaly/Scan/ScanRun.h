#pragma once
// One scan's completion, shared by its stages. Whichever reports first (the end of the scan, a
// stage that meets a stop request, or the service's stop) reports; everything after it stays
// silent. Each kind of run keeps the latest run of every feature, so that its service's stop can
// silence that run.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "Tessaly/Model/Common.h"
#include "Tessaly/Scan/ScanCallbacks.h"

namespace tessaly {

class ScanRun {
  public:
    ScanRun(const std::shared_ptr<FeatureInformation>& feature, FeatureDoneCallback done);
    virtual ~ScanRun() = default;
    ScanRun(const ScanRun&) = delete;
    ScanRun& operator=(const ScanRun&) = delete;

    const std::shared_ptr<FeatureInformation>& feature() const { return feature_; }
    Int featureID() const { return featureID_; }
    const FeatureDoneCallback& done() const { return done_; }

    // The feature's scan status says suspend.
    bool suspended() const;
    bool reported() const { return reported_.load(std::memory_order_acquire); }
    // Reported already, or suspended: a stage does no more work.
    bool stopped() const { return reported() || suspended(); }
    // Claims the report: true for the one caller that may report.
    bool claim() { return !reported_.exchange(true, std::memory_order_acq_rel); }

    // A stage met a stop request: unless the run has reported, stopClaimed(), the stop's log
    // line, status end and done(feature, 0).
    void stopHere();

    // The stop's log line at level Info and the feature's status end, without the report.
    static void logStopAndEnd(Int featureID, const char* stopLine);

  protected:
    // The stop's log line, at level Info.
    virtual const char* stopLine() const = 0;
    // Runs once a stop has claimed the report, before its log line.
    virtual void stopClaimed() {}

  private:
    std::shared_ptr<FeatureInformation> feature_;
    Int featureID_;
    FeatureDoneCallback done_;
    std::atomic<bool> reported_{false};
};

// The latest run of each feature, one table for each kind of run.
template <class Run>
class LatestRuns {
  public:
    // A new run, the feature's latest.
    static std::shared_ptr<Run> begin(const std::shared_ptr<FeatureInformation>& feature,
                                      FeatureDoneCallback done) {
        auto run = std::make_shared<Run>(feature, std::move(done));
        std::lock_guard<std::mutex> lock(mutex());
        table()[run->featureID()] = run;
        return run;
    }

    // The feature's latest run, while it lives.
    static std::shared_ptr<Run> latest(Int featureID) {
        std::lock_guard<std::mutex> lock(mutex());
        auto it = table().find(featureID);
        return it == table().end() ? nullptr : it->second.lock();
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;  // guards the runs by scan (table)
        return m;
    }
    static std::map<Int, std::weak_ptr<Run>>& table() {
        static auto* t = new std::map<Int, std::weak_ptr<Run>>();
        return *t;
    }
};

}  // namespace tessaly
