#pragma once
// The shared enumerations. Records keep their raw values as plain Int fields; fromRawValue
// turns a stored value back into a case, or nullopt when it lies outside the table.

#include <optional>
#include <type_traits>

#include "Tessaly/Model/Common.h"

namespace tessaly {

// Stored in CategoryInformation::kind. Starts at 1, not 0.
enum class CategoryInfomationKind : Int {
    Common = 1,
    SystemCache = 2,
    OtherTrashBin = 3,
    EmailAttachment = 4,
    LargeAndOldFileAllSet = 5,
    App = 6,
    Privacy = 7,
    FreeUpRAM = 8,
    FreeUpPurgeableSpace = 9,
    SpeedUpMail = 10,
    CleanDNS = 11,
    LoginItem = 12,
    AnalysisDisk = 13,
};

// Stored in FileInformation::fileKind.
enum class FilesKind : Int {
    Folder = 0,
    File = 1,
    Package = 2,
    Privacy = 3,
    Maintenance = 4,
};

// Stored in FileInformation::deleteStatus.
enum class DeleteStatus : Int {
    None = 0,
    Deleteing = 1,
    DeleteSuccess = 2,
    DeleteError = 3,
};

// For the application's views of the large-and-old-files feature.
enum class LargeAndOldFilesKind : Int {
    All = 0,
    ByType = 1,
    ByDate = 2,
    BySize = 3,
};

// For the application's views of the duplicate finder.
enum class DuplicateKind : Int {
    All = 0,
    ByDocument = 1,
    ByFile = 2,
    ByMedia = 3,
    ByPicture = 4,
    ByOther = 5,
};

// First and last raw value of each table; every table is contiguous.
template <class E>
struct RawValueRange;

template <>
struct RawValueRange<CategoryInfomationKind> {
    static constexpr Int first = 1, last = 13;
};
template <>
struct RawValueRange<FilesKind> {
    static constexpr Int first = 0, last = 4;
};
template <>
struct RawValueRange<DeleteStatus> {
    static constexpr Int first = 0, last = 3;
};
template <>
struct RawValueRange<LargeAndOldFilesKind> {
    static constexpr Int first = 0, last = 3;
};
template <>
struct RawValueRange<DuplicateKind> {
    static constexpr Int first = 0, last = 5;
};

// init(rawValue:): nullopt outside the table.
template <class E>
constexpr std::optional<E> fromRawValue(Int raw) {
    if (raw < RawValueRange<E>::first || raw > RawValueRange<E>::last) return std::nullopt;
    return static_cast<E>(raw);
}

template <class E>
requires std::is_enum_v<E>
constexpr Int rawValue(E e) {
    return static_cast<Int>(e);
}

}  // namespace tessaly
