#pragma once
// Duplicate trees for tests: the feature's duplicate category with the seven kind titles, group
// entries built by hand, and a one-line rendering of what a tree holds.

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Spotlight/MetadataItem.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"

namespace duptest {

using tessaly::CategoryInformation;
using tessaly::FeatureInformation;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::Int64;
using tessaly::URL;
using Service = tessaly::DuplicateScanService;
using tessaly::SuperScanService;
using Kind = Service::DuplicateKind;
using Entries = std::vector<std::shared_ptr<FileInformation>>;

inline std::map<Int, std::string> kindTitles() {
    return {{0, "File"},    {1, "Folder"}, {2, "Document"}, {3, "Media"},
            {4, "Picture"}, {5, "Other"},  {6, "Archive"}};
}

// The duplicate category at the front of the feature's categories.
inline std::shared_ptr<CategoryInformation> addDuplicateCategory(
    const std::shared_ptr<FeatureInformation>& f) {
    auto c = std::make_shared<CategoryInformation>(
        0, 0, "Duplicates", platform::Image(), 0, "",
        tessaly::rawValue(tessaly::CategoryInfomationKind::Common), std::vector<URL>{}, Entries{},
        f, std::any(), 0, false);
    f->categoryInfo.insert(f->categoryInfo.begin(), c);
    return c;
}

// Content-type trees by file name; names not listed have no metadata item.
inline void setContentTypes(std::map<std::string, platform::ContentTypeTree> byName) {
    platform::setContentTypeTreeProvider(
        [byName = std::move(byName)](const URL& url) -> std::optional<platform::ContentTypeTree> {
            auto it = byName.find(url.lastPathComponent());
            if (it == byName.end()) return std::nullopt;
            return it->second;
        });
}

inline std::shared_ptr<CategoryInformation> kindCategory(const CategoryInformation& c, Kind k) {
    if (!c.childrenCateogry) return nullptr;
    for (const auto& kind : *c.childrenCateogry)
        if (kind->finderID() == tessaly::rawValue(k)) return kind;
    return nullptr;
}

// "title:size" of each member, "[...]" per group: "[a:10 b:10] [c:5 d:5]".
inline std::string render(const Entries& groups) {
    std::string out;
    for (const auto& g : groups) {
        if (!out.empty()) out += " ";
        out += "[";
        for (size_t i = 0; i < g->childrens.size(); ++i) {
            if (i) out += " ";
            out += g->childrens[i]->title + ":" + std::to_string(g->childrens[i]->size);
        }
        out += "]";
    }
    return out;
}

}  // namespace duptest
