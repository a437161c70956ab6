#pragma once
// One scan function of a module. It owns its categories; the link up to its module is weak.

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "Tessaly/Model/Common.h"

namespace tessaly {

class FeatureInformation {
  public:
    FeatureInformation(Int finderID, Int state, Image icon, std::string title,
                       std::string description,
                       std::vector<std::shared_ptr<CategoryInformation>> categoryInfo,
                       const std::shared_ptr<ModuleInformation>& moduleInfo,
                       std::any attachInfomation);

    FeatureInformation(const FeatureInformation&) = delete;
    FeatureInformation& operator=(const FeatureInformation&) = delete;

    // Position in the module, and the key of the feature in the shared scan-state table.
    Int finderID() const { return finderID_; }
    void setFinderID(Int value) { finderID_ = value; }

    // Upward and weak: null once the module is gone.
    std::shared_ptr<ModuleInformation> moduleInfo() const { return moduleInfo_.lock(); }
    void setModuleInfo(const std::shared_ptr<ModuleInformation>& module) { moduleInfo_ = module; }

    Int state;
    Image icon;
    std::string title;
    std::string description;
    // Downward and owning.
    std::vector<std::shared_ptr<CategoryInformation>> categoryInfo;
    // A scanner's own value; empty when absent. Do not store owning pointers to records of
    // the same tree here: they would form a cycle that is never freed.
    std::any attachInfomation;

  private:
    Int finderID_;
    std::weak_ptr<ModuleInformation> moduleInfo_;
};

}  // namespace tessaly
