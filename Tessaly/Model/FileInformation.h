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
// a scan of millions of entries seldom reads it (or at once, for numbers too large to note in
// the one word kept for them).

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

#include "Platform/Base/CountedPointer.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/System/CompactString.h"
#include "Tessaly/Model/Common.h"

namespace tessaly {

// A weak link up the tree in one word: the entries with the same parent share one counted box
// that holds the weak pointer, where each would otherwise hold the pointer's two words.
template <class T>
class SharedUpLink {
  public:
    SharedUpLink() = default;
    explicit SharedUpLink(const std::shared_ptr<T>& target) {
        if (target) box_ = platform::CountedPointer<Box>::adopt(new Box{{1}, target.get(), target});
    }
    std::shared_ptr<T> lock() const { return box_ ? box_->weak.lock() : nullptr; }
    // Whether it links to this very object, owned as `target` is.
    bool linksTo(const std::shared_ptr<T>& target) const {
        return box_ && box_->target == target.get() && !box_->weak.owner_before(target) &&
               !target.owner_before(box_->weak);
    }

  private:
    struct Box {
        mutable std::atomic<std::uint32_t> refs;
        const T* target;
        std::weak_ptr<T> weak;
    };
    platform::CountedPointer<Box> box_;
};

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
    void setParentCategoryInfo(const std::shared_ptr<CategoryInformation>& category);

    // Upward and weak: the owning entry of a nested entry; null when absent or gone.
    std::shared_ptr<FileInformation> parentFileInfo() const { return parentFileInfo_.lock(); }
    void setParentFileInfo(const std::shared_ptr<FileInformation>& parent) {
        parentFileInfo_ = ParentLink(parent);
    }
    // The same link given to every child of one parent: one box for them all.
    using ParentLink = SharedUpLink<FileInformation>;
    void setParentFileInfo(const ParentLink& parent) { parentFileInfo_ = parent; }

    // hash(into:) over finderID, parentFinderID, size and url; not stable between runs.
    std::size_t hashValue() const;

    // Laid out for size: a scan holds millions of entries. The small numbers sit in the last
    // bytes of the record (their values are check-box states, kinds and delete states, and
    // depths); the texts are compact strings.
    Int parentFinderID;
    Int64 size;
    Date date;
    // The item as the scan saw it; a removal goes ahead only while the item still matches.
    [[no_unique_address]] platform::ScanRecord scanRecord;
    std::int8_t state;
    std::int8_t fileKind;          // a FilesKind raw value
    std::int8_t deleteStatus = 0;  // a DeleteStatus raw value
    std::int32_t levelInt;
    bool canDelete;       // removable in-process; otherwise through the privileged helper
    bool removeCategory;  // stands for the group in childrens rather than one item
    URL url;
    Image icon;
    platform::CompactString<16> title;
    // A scanner's own value; empty when absent. Owning pointers to records of the same tree
    // stored here form a cycle that is never freed: hold them as weak_ptr.
    std::any attachInformation;
    // Downward and owning.
    std::vector<std::shared_ptr<FileInformation>> childrens;
    platform::CompactString<8> deleteErrorDesc;

  private:
    void updateHashValueString();
    void writeText(std::string& out, Int64 parentID, Int64 noteSize) const;

    Int finderID_;
    // What hashValueString is made of, as noted: parentFinderID and size in one word (see
    // FileInformation.cpp; values that do not fit have their text written at once), and the
    // url's text, shared with url.
    std::uint64_t hashNoted_ = 0;
    URL::Text hashURL_;
    mutable std::atomic<std::string*> hashValueString_{nullptr};
    SharedUpLink<CategoryInformation> parentCategoryInfo_;
    ParentLink parentFileInfo_;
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
