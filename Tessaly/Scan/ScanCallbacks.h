/*
 * Fixes the function signatures through which scans report back; results travel as shared
 * pointers, so a receiver can keep them after the call returns.
 */
#pragma once
// The callback types of the scan entry points.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Base/Types.h"

namespace tessaly {

// Declared only, since a shared_ptr to an incomplete type can be named here; code that reads one
// of these objects must include its class's own header.
class FeatureInformation;
class FileInformation;
class ScanFilesInformation;

using ProgressCallback = std::function<void(const std::string& path, platform::Int64 size)>;
using PercentCallback = std::function<void(float fraction)>;
using SingleDoneCallback = std::function<void(platform::Int categoryIndex, platform::Int64 size)>;
using FeatureDoneCallback =
    std::function<void(const std::shared_ptr<FeatureInformation>& featureInfo, platform::Int64 size)>;

// Category index -> (the category's entries, its totals).
using JunkResult = std::pair<std::vector<std::shared_ptr<FileInformation>>,
                             std::shared_ptr<ScanFilesInformation>>;
using JunkResults = std::map<platform::Int, JunkResult>;
using JunkDoneCallback = std::function<void(const JunkResults& results)>;

}  // namespace tessaly
