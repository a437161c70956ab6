#pragma once
// Keyed archives: the object graphs NSKeyedArchiver writes ("$archiver", "$version", "$top",
// "$objects"), read from binary lists (UID references) and XML lists (CF$UID dictionaries) and
// written as binary lists.
//
// Only property-list classes are decoded: NSDictionary, NSArray, NSString, NSData, NSNumber,
// NSDate, NSUUID, NSURL and their mutable forms. An archive naming any other class, holding a
// cycle or a reference out of range is not a keyed archive: the files are the user's to write,
// and an unknown class must not be instantiated nor silently dropped on a rewrite.
//
// Each decoded container and object keeps its class name, so an archive decoded and encoded
// again keeps its classes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Base/Error.h"
#include "Platform/Base/Types.h"
#include "Platform/Encoding/PropertyList.h"

namespace platform {

class ArchivedObject;

using ArchivedArray = std::vector<ArchivedObject>;

// A dictionary with text keys, in archive order.
class ArchivedDictionary {
  public:
    using Entry = std::pair<std::string, ArchivedObject>;

    const ArchivedObject* find(const std::string& key) const;
    ArchivedObject* find(const std::string& key);
    void set(const std::string& key, ArchivedObject value);
    const std::vector<Entry>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool operator==(const ArchivedDictionary& o) const;

  private:
    std::vector<Entry> entries_;
};

struct ArchivedUUID {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const ArchivedUUID&) const = default;
};

// NSDate: seconds since 2001-01-01 00:00:00 UTC, as archived.
struct ArchivedDate {
    double sinceReferenceDate = 0;
    Date date() const { return Date(sinceReferenceDate + 978307200.0); }
    bool operator==(const ArchivedDate&) const = default;
};

// NSURL: a relative text and an optional base URL.
struct ArchivedURL {
    std::string relative;
    std::shared_ptr<const ArchivedObject> base;
    bool operator==(const ArchivedURL& o) const;
};

class ArchivedObject {
  public:
    struct Nil {
        bool operator==(const Nil&) const = default;
    };
    // NSNumber values are bool, Int64, std::uint64_t (above INT64_MAX) or double.
    using Storage =
        std::variant<Nil, bool, Int64, std::uint64_t, double, std::string, PlistData, ArchivedDate,
                     ArchivedUUID, ArchivedURL, ArchivedArray, ArchivedDictionary>;

    ArchivedObject() = default;  // nil
    // The class is the immutable one of the value's kind unless given.
    ArchivedObject(Storage value, std::string className = {});

    const Storage& storage() const { return v_; }
    // "NSMutableArray", "NSString", ...; "" for nil and numbers, which are written inline.
    const std::string& className() const { return className_; }
    void setClassName(std::string name) { className_ = std::move(name); }

    bool isNil() const { return std::holds_alternative<Nil>(v_); }
    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const PlistData* asData() const { return std::get_if<PlistData>(&v_); }
    const ArchivedArray* asArray() const { return std::get_if<ArchivedArray>(&v_); }
    ArchivedArray* asArray() { return std::get_if<ArchivedArray>(&v_); }
    const ArchivedDictionary* asDictionary() const { return std::get_if<ArchivedDictionary>(&v_); }
    ArchivedDictionary* asDictionary() { return std::get_if<ArchivedDictionary>(&v_); }

    bool operator==(const ArchivedObject& o) const {
        return className_ == o.className_ && v_ == o.v_;
    }

  private:
    Storage v_;
    std::string className_;
};

// NSKeyedUnarchiver unarchiveObjectWithData: the object under "$top" "root". nullopt (and
// *error) when the bytes are not a keyed archive of the allowed classes.
// `limits` bound the property list the archive is.
std::optional<ArchivedObject> unarchiveObjectWithData(const std::string& bytes,
                                                      Error* error = nullptr,
                                                      const PlistLimits& limits = {});

// NSKeyedArchiver archivedDataWithRootObject: a binary list, "$version" 100000, the root under
// "$top" "root". nullopt (and *error) for an object it cannot archive (a class off the list, a
// dictionary key that is not a text).
std::optional<std::string> archivedDataWithRootObject(const ArchivedObject& root,
                                                      Error* error = nullptr);

}  // namespace platform
