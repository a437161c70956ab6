#pragma once
// What a scan saw of an item, kept as its fields so that a removal (in-process or in a helper)
// can tell whether the item at the path is still that item. Fields are compared one by one:
// a digest of them could be matched by choosing a modification time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileSystem/NoFollow.h"

namespace platform {

class PlistDict;
class PlistValue;

// The fields of an item's FileStatus that tell it apart from another item put in its place,
// laid out for records kept by the million: the flags share one byte, and a record kept as a
// [[no_unique_address]] member leaves its last bytes to the members after it.
struct ScanRecord {
    // Declared: GCC 12 cannot copy-list-initialize (`return {}`) an aggregate whose bit-fields
    // have defaults.
    ScanRecord() = default;

    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanos = 0;  // st_mtim since 1970
    std::int64_t changedNanos = 0;   // st_ctim since 1970
    // When the item was made (stx_btime since 1970), where the volume keeps it: what a new item
    // on a reused inode cannot repeat, a folder included.
    std::int64_t bornNanos = 0;
    std::uint32_t owner = 0;
    FileStatus::Type type : 2 = FileStatus::Type::other;
    bool recorded : 1 = false;  // false: nothing was seen, and nothing matches it
    // A folder the scan listed with its contents, each entry its own item: it goes only once
    // they went, and only while empty (what was added since stays, and the folder with it).
    bool contentsListed : 1 = false;
    bool hasBirthTime : 1 = false;  // bornNanos was seen

    bool operator==(const ScanRecord&) const = default;
};

// The one builder: the facts a removal compares, taken from a look at the item (statxAt, an
// enumerator's or a URL's facts alike).
ScanRecord scanRecordOf(const FileStatus& status);
// The item at the logical path as it is now, not followed, its name taken exactly.
Result<ScanRecord> scanRecordAt(const std::string& logicalPath);

// Whether `now` is still the item `scanned` recorded. Anything but a folder: device, inode,
// type, birth time, size, modification and status-change times, owner. A folder: device, inode,
// type, birth time and owner (what lies in it changes without it being another folder). The
// birth time counts where the scan saw one (a record without it, from a volume that keeps none,
// is compared on the other fields; one with it matches only an item with the same). A record
// with nothing recorded matches nothing: a removal that forgot its record removes nothing.
bool stillScanned(const ScanRecord& scanned, const ScanRecord& now);

// The wire form a helper receives with an item: a dictionary of integers, devices and inodes
// as their 64-bit pattern in a signed integer, "BirthNanoseconds" where the scan saw a birth
// time, and "ContentsListed" true for such a folder.
inline constexpr const char* kScanRecordKey = "ScanRecord";
// An entry that stands for a path the user named, not for a scanned item, says so with this key
// (true) in place of a record: an entry with neither is a scanned item whose record is missing.
inline constexpr const char* kNamedByUserKey = "NamedByUser";
PlistDict scanRecordToPlist(const ScanRecord& record);
// nullopt when the value is not such a dictionary (a missing or mistyped field included).
std::optional<ScanRecord> scanRecordFromPlist(const PlistValue& value);

// The same as integers, for a request whose entries are lists of integers: device, inode (their
// 64-bit patterns), type, size, modification and status-change times, owner, flags (1 for a
// folder whose contents were listed, 2 where a birth time was seen) and the birth time (0
// without one).
inline constexpr size_t kScanRecordIntegers = 9;
std::vector<std::int64_t> scanRecordToIntegers(const ScanRecord& record);
// nullopt unless there are exactly kScanRecordIntegers of them, each in its range.
std::optional<ScanRecord> scanRecordFromIntegers(const std::int64_t* integers, size_t count);

}  // namespace platform
