#pragma once
// One result entry: a file, folder, package, trace row or task row. It owns its child entries;
// the links up to its category and to its parent entry are weak.
//
// Identity: two entries are equal, and hash alike, when finderID, parentFinderID, size and url
// are equal; nothing else takes part. Do not change those fields while an entry is in a set.
//
// hashValueString is the plain text "finderID:parentFinderID:size:absoluteString" of the fields
// as they were at the constructor or the last setFinderID call (even with an unchanged value).
// Those fields are noted then; the text itself is written the first time it is asked for, since
// a scan of millions of entries seldom reads it.

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/CompactString.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Tessaly/Model/Common.h"

namespace tessaly {

class FileInformation {
  public:
    // `description` is accepted and not kept: entries have no description.
    FileInformation(Int state, Int finderID, Int parentFinderID, std::string title, Image icon,
                    Int64 size, Date date, URL url, std::string_view description, bool canDelete,
                    bool removeCategory, std::any attachInformation,
                    std::vector<std::shared_ptr<FileInformation>> childrens,
                    const std::shared_ptr<CategoryInformation>& parentCategoryInfo, Int fileKind,
                    Int levelInt, const std::shared_ptr<FileInformation>& parentFileInfo);

    FileInformation(const FileInformation&) = delete;
    FileInformation& operator=(const FileInformation&) = delete;
    ~FileInformation();

    Int finderID() const { return finderID_; }
    // Stores the value, then notes the current fields for hashValueString.
    void setFinderID(Int value);

    // Safe from several threads at once. The text keeps its place when setFinderID renews it.
    const std::string& hashValueString() const;
    // The same text written into `out` (replacing what it held) and not kept: a writer of
    // many entries reuses one string.
    void writeHashValueString(std::string& out) const;

    // Upward and weak: the owning category; null when absent or gone.
    std::shared_ptr<CategoryInformation> parentCategoryInfo() const {
        return parentCategoryInfo_.lock();
    }
    void setParentCategoryInfo(const std::shared_ptr<CategoryInformation>& category) {
        parentCategoryInfo_ = category;
    }

    // Upward and weak: the owning entry of a nested entry; null when absent or gone.
    std::shared_ptr<FileInformation> parentFileInfo() const { return parentFileInfo_.lock(); }
    void setParentFileInfo(const std::shared_ptr<FileInformation>& parent) {
        parentFileInfo_ = parent;
    }

    // hash(into:) over finderID, parentFinderID, size and url; not stable between runs.
    std::size_t hashValue() const;

    // Laid out for size: a scan holds millions of entries. The small numbers are 32 bits
    // (their values are flags, kinds, depths and states); the texts are compact strings.
    Int parentFinderID;
    Int64 size;
    Date date;
    // The item as the scan saw it; a removal goes ahead only while the item still matches.
    platform::ScanRecord scanRecord;
    URL url;
    Image icon;
    platform::CompactString<16> title;
    // A scanner's own value; empty when absent. Owning pointers to records of the same tree
    // stored here form a cycle that is never freed: hold them as weak_ptr.
    std::any attachInformation;
    // Downward and owning.
    std::vector<std::shared_ptr<FileInformation>> childrens;
    platform::CompactString<8> deleteErrorDesc;
    std::int32_t state;
    std::int32_t fileKind;  // a FilesKind raw value
    std::int32_t levelInt;
    std::int32_t deleteStatus = 0;  // a DeleteStatus raw value
    bool canDelete;                 // removable in-process; otherwise through the privileged helper
    bool removeCategory;            // stands for the group in childrens rather than one item

  private:
    void updateHashValueString();

    Int finderID_;
    // What hashValueString is made of, as noted; the url shares its text with url.
    Int hashParentFinderID_ = 0;
    Int64 hashSize_ = 0;
    URL::Text hashURL_;
    mutable std::atomic<std::string*> hashValueString_{nullptr};
    std::weak_ptr<CategoryInformation> parentCategoryInfo_;
    std::weak_ptr<FileInformation> parentFileInfo_;
};

// Compares finderID, parentFinderID, size and url, in that order.
bool operator==(const FileInformation& a, const FileInformation& b);

// For sets and maps of shared entries, by the entries' identity (null equals only null).
struct FileInformationPtrHash {
    std::size_t operator()(const std::shared_ptr<FileInformation>& entry) const {
        return entry ? entry->hashValue() : 0;
    }
};

struct FileInformationPtrEqual {
    bool operator()(const std::shared_ptr<FileInformation>& a,
                    const std::shared_ptr<FileInformation>& b) const {
        if (!a || !b) return a == b;
        return a == b || *a == *b;
    }
};

using FileInformationSet = std::unordered_set<std::shared_ptr<FileInformation>,
                                              FileInformationPtrHash, FileInformationPtrEqual>;

}  // namespace tessaly

template <>
struct std::hash<tessaly::FileInformation> {
    std::size_t operator()(const tessaly::FileInformation& entry) const noexcept {
        return entry.hashValue();
    }
};
