/*
 * Turns a file's status into a record, tells whether a later record still describes the same item,
 * and carries records as a plist dictionary or a list of integers. Both wire readers end in
 * scanRecordFromIntegers: the dictionary reader gathers its fields in the integer order and hands
 * them on, so the range checks stand in one place. Malformed input yields nullopt, not a partly
 * filled record. The functions share no state.
 */
#include "Platform/Foundation/ScanRecord.h"

#include <cstring>

#include "Platform/Encoding/PropertyList.h"

namespace platform {
namespace {

constexpr const char* kDevice = "Device";
constexpr const char* kInode = "Inode";
constexpr const char* kType = "Type";
constexpr const char* kSize = "Size";
constexpr const char* kModified = "ModificationNanoseconds";
constexpr const char* kChanged = "StatusChangeNanoseconds";
constexpr const char* kOwner = "Owner";
constexpr const char* kContentsListed = "ContentsListed";
constexpr const char* kBirth = "BirthNanoseconds";

// Bits of the flags integer. A listed folder whose birth time was seen gives 1 | 2 = 3; 4 or a
// negative number has a bit outside both and is refused on reading.
constexpr Int64 kListedFlag = 1, kBirthFlag = 2;

// Copies the bit pattern rather than the value, so numbers above the signed maximum survive: 2^64
// - 1 goes out as -1, and unsignedBits turns it back.
Int64 bitsOf(std::uint64_t v) {
    Int64 s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

std::uint64_t unsignedBits(Int64 v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

}  // namespace

ScanRecord scanRecordOf(const FileStatus& status) {
    ScanRecord r;
    r.device = static_cast<std::uint64_t>(status.device);
    r.inode = static_cast<std::uint64_t>(status.inode);
    r.size = status.size;
    r.modifiedNanos = status.modified.sinceEpochNanos();
    r.changedNanos = status.changed.sinceEpochNanos();
    r.owner = static_cast<std::uint32_t>(status.owner);
    r.type = status.type;
    r.recorded = true;
    // Without a birth time bornNanos keeps its default 0. contentsListed stays false in either
    // case, as a status says nothing about a listing.
    if (status.hasBirthTime) {
        r.hasBirthTime = true;
        r.bornNanos = status.born.sinceEpochNanos();
    }
    return r;
}

Result<ScanRecord> scanRecordAt(const std::string& logicalPath) {
    PLATFORM_TRY(status, statNoFollow(logicalPath, LeafMatch::exact));
    return scanRecordOf(*status);
}

bool stillScanned(const ScanRecord& scanned, const ScanRecord& now) {
    if (!scanned.recorded || !now.recorded) return false;
    if (now.type != scanned.type || now.device != scanned.device || now.inode != scanned.inode ||
        now.owner != scanned.owner)
        return false;
    if (scanned.hasBirthTime && (!now.hasBirthTime || now.bornNanos != scanned.bornNanos))
        return false;
    if (scanned.type == FileStatus::Type::folder) return true;
    // Exact equality: a permission change alone moves the status-change time, and the file no
    // longer matches.
    return now.size == scanned.size && now.modifiedNanos == scanned.modifiedNanos &&
           now.changedNanos == scanned.changedNanos;
}

PlistDict scanRecordToPlist(const ScanRecord& record) {
    PlistDict d;
    d.set(kDevice, PlistValue(bitsOf(record.device)));
    d.set(kInode, PlistValue(bitsOf(record.inode)));
    d.set(kType, PlistValue(static_cast<Int64>(record.type)));
    d.set(kSize, PlistValue(record.size));
    d.set(kModified, PlistValue(record.modifiedNanos));
    d.set(kChanged, PlistValue(record.changedNanos));
    d.set(kOwner, PlistValue(static_cast<Int64>(record.owner)));
    // The two optional keys are left out rather than written as 0 or false; the reader takes
    // absence as not seen.
    if (record.hasBirthTime) d.set(kBirth, PlistValue(record.bornNanos));
    if (record.contentsListed) d.set(kContentsListed, PlistValue(true));
    return d;
}

std::optional<ScanRecord> scanRecordFromPlist(const PlistValue& value) {
    const PlistDict* d = value.asDict();
    if (!d) return std::nullopt;
    // A missing key and a mistyped value both give null, so the single test below refuses either.
    auto integer = [d](const char* key) -> const Int64* {
        const PlistValue* v = d->find(key);
        return v ? v->asInteger() : nullptr;
    };
    const Int64 *device = integer(kDevice), *inode = integer(kInode), *type = integer(kType),
                *size = integer(kSize), *modified = integer(kModified),
                *changed = integer(kChanged), *owner = integer(kOwner);
    if (!device || !inode || !type || !size || !modified || !changed || !owner) return std::nullopt;
    Int64 flags = 0, born = 0;
    if (const PlistValue* value = d->find(kContentsListed)) {
        const bool* b = value->asBool();
        if (!b) return std::nullopt;
        if (*b) flags |= kListedFlag;
    }
    if (const PlistValue* value = d->find(kBirth)) {
        const Int64* b = value->asInteger();
        if (!b) return std::nullopt;
        // The flag is set by the key's presence, not its value, so a birth time of exactly 0 stays
        // distinct from none.
        flags |= kBirthFlag;
        born = *b;
    }
    // The order must match the indexes scanRecordFromIntegers reads and the order
    // scanRecordToIntegers writes.
    const Int64 integers[kScanRecordIntegers] = {*device,  *inode, *type, *size, *modified,
                                                 *changed, *owner, flags, born};
    return scanRecordFromIntegers(integers, kScanRecordIntegers);
}

std::vector<std::int64_t> scanRecordToIntegers(const ScanRecord& record) {
    return {bitsOf(record.device),
            bitsOf(record.inode),
            static_cast<Int64>(record.type),
            record.size,
            record.modifiedNanos,
            record.changedNanos,
            static_cast<Int64>(record.owner),
            (record.contentsListed ? kListedFlag : 0) | (record.hasBirthTime ? kBirthFlag : 0),
            record.hasBirthTime ? record.bornNanos : 0};
}

std::optional<ScanRecord> scanRecordFromIntegers(const std::int64_t* integers, size_t count) {
    // Comes before any element is read, so a short list is not indexed past its end.
    if (count != kScanRecordIntegers) return std::nullopt;
    const Int64 type = integers[2], owner = integers[6], flags = integers[7], born = integers[8];
    // Range checks must precede the narrowing casts: type goes into a two-bit field, where 4 would
    // become 0, and an owner of 4294967296 would become 0, which is root.
    if (type < 0 || type > static_cast<Int64>(FileStatus::Type::other)) return std::nullopt;
    if (owner < 0 || owner > static_cast<Int64>(UINT32_MAX)) return std::nullopt;
    if ((flags & ~(kListedFlag | kBirthFlag)) != 0) return std::nullopt;
    // A time without its flag contradicts itself; the writer sends 0 there.
    if (!(flags & kBirthFlag) && born != 0) return std::nullopt;
    ScanRecord r;
    r.device = unsignedBits(integers[0]);
    r.inode = unsignedBits(integers[1]);
    r.type = static_cast<FileStatus::Type>(type);
    r.size = integers[3];
    r.modifiedNanos = integers[4];
    r.changedNanos = integers[5];
    r.owner = static_cast<std::uint32_t>(owner);
    r.recorded = true;
    r.contentsListed = (flags & kListedFlag) != 0;
    r.hasBirthTime = (flags & kBirthFlag) != 0;
    r.bornNanos = born;
    return r;
}

}  // namespace platform
