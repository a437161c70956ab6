#pragma once
// One module of the catalogue. It owns its features; each feature points back to it weakly
// (FeatureInformation::moduleInfo()), so whoever holds the module keeps the whole tree alive and
// dropping the last outside reference frees it.

#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Model/Common.h"

namespace tessaly {

class ModuleInformation {
  public:
    ModuleInformation(Int finderID, std::string title, std::string type, Image image,
                      std::string description, std::string version,
                      std::vector<std::shared_ptr<FeatureInformation>> featureInfo);

    ModuleInformation(const ModuleInformation&) = delete;
    ModuleInformation& operator=(const ModuleInformation&) = delete;

    // Position in the catalogue. Behind accessors like on every tree record.
    Int finderID() const { return finderID_; }
    void setFinderID(Int value) { finderID_ = value; }

    std::string title;
    std::string type;
    Image image;
    std::string description;
    std::string version;
    // Downward and owning: the module's features.
    std::vector<std::shared_ptr<FeatureInformation>> featureInfo;

  private:
    Int finderID_;
};

}  // namespace tessaly
