#pragma once
// The one builder of entries for listed items, used by the walk and by the scanners that list
// on their own. An entry outlives its listing: its URL keeps none of the facts the listing
// read, so it never answers later questions from them.

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Base/Date.h"
#include "Platform/Base/Types.h"
#include "Platform/Foundation/Image.h"
#include "Platform/Foundation/URL.h"

namespace platform {
class DirectoryEnumerator;
struct ScanRecord;
}  // namespace platform

namespace tessaly {

class CategoryInformation;
class FileInformation;

struct ScanEntryFields {
    platform::Int state = 0;
    platform::Int finderID = 0;
    platform::Int parentFinderID = 0;
    std::string title;
    platform::Image icon;
    platform::Int64 size = 0;
    platform::Date date;
    bool canDelete = true;
    bool removeCategory = false;
    std::shared_ptr<CategoryInformation> category;
    platform::Int fileKind = 0;
};

// No attachment, no children, level 0, no parent entry.
std::shared_ptr<FileInformation> makeScanEntry(platform::URL url, ScanEntryFields fields);
// The same for a URL without resource values, whose listing's record is given apart. The entry's
// memory comes from platform::BlockPool: for a walk whose entries are kept and let go together.
std::shared_ptr<FileInformation> makeScanEntry(platform::URL url, ScanEntryFields fields,
                                               const platform::ScanRecord& scanRecord);

// The record of a listed item: what its listing read, or for a URL without a listing's facts
// the item as it is now (not followed, its name taken exactly); nothing recorded when it
// cannot be looked at, and such an entry is never removed.
platform::ScanRecord scanRecordOfListed(const platform::URL& url);

// An item a scan names itself rather than lists (a store file, a category's own file) is shown
// under its name as it is on disk, which is the name its removal takes exactly. A URL that
// carries a listing's facts is the listing's already.
platform::URL spelledAsOnDisk(const platform::URL& url);

// A measuring walk met an item on another mount (a mount point, a bind mount of a folder or a
// file included): it counts 0 bytes and is not walked. The log says so, once per item.
void noteOnAnotherMount(const std::string& path);
// Whether an element a walk yielded, with the facts its listing read, is such an item; noted if
// so.
bool passedAsMounted(const platform::DirectoryEnumerator& walk, const platform::URL& element,
                     const platform::FileStatus& facts);

}  // namespace tessaly
