/*
 * Ends a scan that met a stop request: the caller that wins the run's claim logs the stop, sets
 * status end and reports 0 bytes, in that order.
 */
#include "Tessaly/Scan/ScanRun.h"

#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/SuperScanService.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

// A null feature is accepted and runs under ID 0.
ScanRun::ScanRun(const std::shared_ptr<FeatureInformation>& feature, FeatureDoneCallback done)
    : feature_(feature), featureID_(feature ? feature->finderID() : 0), done_(std::move(done)) {}

bool ScanRun::suspended() const {
    return SuperScanService::scanStatusIs(featureID_, SuperScanService::ScanState::suspend);
}

void ScanRun::stopHere() {
    // A run that has already reported keeps its status untouched.
    if (!claim()) return;
    stopClaimed();
    logStopAndEnd(featureID_, stopLine());
    if (done_) done_(feature_, 0);
}

void ScanRun::logStopAndEnd(Int featureID, const char* stopLine) {
    LogService::shard().log(LogService::LogLevel::Info, stopLine);
    SuperScanService::setScanStatus(featureID, SuperScanService::ScanState::end);
}

}  // namespace tessaly
