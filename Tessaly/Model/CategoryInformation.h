#pragma once
// One result category (a check-box row). It owns its entries and its sub-categories; the links
// up to its feature and to the category it is nested in are weak.
//
// hashValueString is the upper-case MD5 of "finderID:kind:size:[url, url]:entryCount". It is
// computed by the constructor and by every setFinderID call (even with an unchanged value), and
// at no other time: changing size, kind, urls or childrens leaves it as it was until finderID is
// next assigned.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/Model/Common.h"

namespace tessaly {

class CategoryInformation {
  public:
    CategoryInformation(Int state, Int finderID, std::string title, Image icon, Int64 size,
                        std::string description, Int kind, std::vector<URL> urls,
                        std::vector<std::shared_ptr<FileInformation>> childrens,
                        const std::shared_ptr<FeatureInformation>& featureInfo,
                        std::any attachInfomation, Int levelInt, bool needRemoveCategory);

    CategoryInformation(const CategoryInformation&) = delete;
    CategoryInformation& operator=(const CategoryInformation&) = delete;

    Int finderID() const { return finderID_; }
    // Stores the value, then recomputes hashValueString from the current fields.
    void setFinderID(Int value);

    // Only the record writes it (constructor and setFinderID).
    const std::string& hashValueString() const { return hashValueString_; }

    // Upward and weak: the owning feature; null once it is gone.
    std::shared_ptr<FeatureInformation> featureInfo() const { return featureInfo_.lock(); }
    void setFeatureInfo(const std::shared_ptr<FeatureInformation>& feature) {
        featureInfo_ = feature;
    }

    // Upward and weak: the category this one is nested in; null when it is not nested.
    std::shared_ptr<CategoryInformation> parentCategory() const { return parentCategory_.lock(); }
    void setParentCategory(const std::shared_ptr<CategoryInformation>& parent) {
        parentCategory_ = parent;
    }

    Int state;
    std::string title;
    Image icon;
    Int64 size;
    std::string description;
    Int kind;  // a CategoryInfomationKind raw value
    std::vector<URL> urls;
    // Downward and owning.
    std::vector<std::shared_ptr<FileInformation>> childrens;
    // A scanner's own value; empty when absent. Owning pointers to records of the same tree
    // stored here form a cycle that is never freed: hold them as weak_ptr.
    std::any attachInfomation;
    Int levelInt;
    bool needRemoveCategory;
    // Downward and owning. nullopt (no sub-categories) differs from an empty list.
    std::optional<std::vector<std::shared_ptr<CategoryInformation>>> childrenCateogry;

  private:
    void updateHashValueString();

    Int finderID_;
    std::string hashValueString_;
    std::weak_ptr<FeatureInformation> featureInfo_;
    std::weak_ptr<CategoryInformation> parentCategory_;
};

}  // namespace tessaly
