#pragma once
// A large-and-old-files tree as the catalogue loader builds it ("All" with its twelve buckets),
// Spotlight content types by file name, and readers of what the scan filed.

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/Base/Date.h"
#include "Platform/Spotlight/MetadataItem.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/LargeAndOldFile/LargeAndOldFileService.h"

namespace largeold {

using tessaly::CategoryInformation;
using tessaly::FeatureInformation;
using tessaly::FileInformation;
using tessaly::Int;
using tessaly::Int64;
using Service = tessaly::LargeAndOldFileService;
using LargeOldKind = Service::LargeAndFileKind;
using Entries = std::vector<std::shared_ptr<FileInformation>>;

constexpr Int64 MiB = 1048576;
constexpr double Day = 86400;

// "All" (finderID 0, kind LargeAndOldFileAllSet) at the front of the feature's categories, with
// `buckets` sub-categories (twelve in a well-formed tree).
inline std::shared_ptr<CategoryInformation> addAllCategory(
    const std::shared_ptr<FeatureInformation>& f, size_t buckets = Service::bucketCount) {
    auto make = [&f](Int finderID, const std::string& title, tessaly::CategoryInfomationKind kind,
                     Int level) {
        return std::make_shared<CategoryInformation>(
            0, finderID, title, platform::Image(), 0, "", tessaly::rawValue(kind),
            std::vector<tessaly::URL>{}, Entries{}, f, std::any(), level, false);
    };
    auto all = make(0, "All", tessaly::CategoryInfomationKind::LargeAndOldFileAllSet, 0);
    std::vector<std::shared_ptr<CategoryInformation>> children;
    for (size_t i = 0; i < buckets; ++i) {
        auto bucket = make(static_cast<Int>(i), "Bucket " + std::to_string(i),
                           tessaly::CategoryInfomationKind::Common, 1);
        bucket->setParentCategory(all);
        children.push_back(bucket);
    }
    all->childrenCateogry = std::move(children);
    f->categoryInfo.insert(f->categoryInfo.begin(), all);
    return all;
}

inline std::shared_ptr<CategoryInformation> bucket(const std::shared_ptr<CategoryInformation>& all,
                                                   LargeOldKind kind) {
    return (*all->childrenCateogry)[static_cast<size_t>(tessaly::rawValue(kind))];
}

// Content-type trees looked up by the file's name; names not listed have none.
inline void setContentTypes(std::map<std::string, platform::ContentTypeTree> byName) {
    platform::setContentTypeTreeProvider([byName = std::move(byName)](const tessaly::URL& url)
                                             -> std::optional<platform::ContentTypeTree> {
        auto it = byName.find(url.lastPathComponent());
        if (it == byName.end()) return std::nullopt;
        return it->second;
    });
}

// The bucket map an entry holds, as raw value -> bucket (null where a link expired).
inline std::map<Int, std::shared_ptr<CategoryInformation>> bucketsOf(const FileInformation& e) {
    std::map<Int, std::shared_ptr<CategoryInformation>> out;
    if (const auto* map = std::any_cast<Service::BucketMap>(&e.attachInformation))
        for (const auto& [k, weak] : *map) out[k] = weak.lock();
    return out;
}

// The three buckets an entry is filed in, by looking at the buckets themselves.
inline std::vector<LargeOldKind> kindsHolding(const std::shared_ptr<CategoryInformation>& all,
                                      const std::shared_ptr<FileInformation>& e) {
    std::vector<LargeOldKind> kinds;
    for (Int k = 0; k < static_cast<Int>(Service::bucketCount); ++k) {
        const auto& list = (*all->childrenCateogry)[static_cast<size_t>(k)]->childrens;
        for (const auto& x : list)
            if (x == e) kinds.push_back(static_cast<LargeOldKind>(k));
    }
    return kinds;
}

// Every bucket holds exactly the entries filed there and its size is theirs; the type, age and
// size groups each add up to the "All" size; each entry's map names its three buckets.
inline void expectConsistentBuckets(const std::shared_ptr<CategoryInformation>& all) {
    Int64 allSize = 0;
    for (const auto& e : all->childrens) allSize += e->size;
    EXPECT_EQ(all->size, allSize);
    const std::pair<Int, Int> groups[] = {{0, 5}, {5, 9}, {9, 12}};
    for (auto [first, last] : groups) {
        Int64 groupSize = 0;
        size_t groupCount = 0;
        for (Int k = first; k < last; ++k) {
            const auto& b = (*all->childrenCateogry)[static_cast<size_t>(k)];
            Int64 own = 0;
            for (const auto& e : b->childrens) own += e->size;
            EXPECT_EQ(b->size, own) << "bucket " << k;
            groupSize += b->size;
            groupCount += b->childrens.size();
        }
        EXPECT_EQ(groupSize, all->size) << "group from " << first;
        EXPECT_EQ(groupCount, all->childrens.size()) << "group from " << first;
    }
    for (const auto& e : all->childrens) {
        auto map = bucketsOf(*e);
        std::vector<LargeOldKind> held = kindsHolding(all, e);
        ASSERT_EQ(map.size(), 3u) << e->title;
        ASSERT_EQ(held.size(), 3u) << e->title;
        size_t i = 0;
        for (const auto& [k, b] : map) {
            EXPECT_EQ(k, tessaly::rawValue(held[i++])) << e->title;
            EXPECT_EQ(b, (*all->childrenCateogry)[static_cast<size_t>(k)]) << e->title;
        }
    }
}

inline std::vector<Int> iota(size_t n) {
    std::vector<Int> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

inline std::vector<std::string> titlesOf(const Entries& entries) {
    std::vector<std::string> t;
    for (const auto& e : entries) t.push_back(e->title);
    return t;
}

}  // namespace largeold
