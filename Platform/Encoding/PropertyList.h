#pragma once
// Property-list values and their files (XML and binary; libplist writes and reads XML, binary
// lists are written and read here).
// Dictionaries keep their keys in the order of the file, as the platform's readers hand them out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Base/Date.h"
#include "Platform/Base/Error.h"
#include "Platform/Base/Types.h"

namespace platform {

class PlistValue;

struct PlistData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const PlistData&) const = default;
};

// Keyed-archive object reference (binary lists only).
struct PlistUID {
    std::uint64_t value = 0;
    bool operator==(const PlistUID&) const = default;
};

using PlistArray = std::vector<PlistValue>;

// A dictionary with keys in insertion (file) order; setting an existing key replaces its value
// in place.
class PlistDict {
  public:
    using Entry = std::pair<std::string, PlistValue>;

    PlistDict() = default;
    PlistDict(const PlistDict& other);
    PlistDict(PlistDict&& other) noexcept;
    PlistDict& operator=(const PlistDict& other);
    PlistDict& operator=(PlistDict&& other) noexcept;
    ~PlistDict();

    const PlistValue* find(const std::string& key) const;
    PlistValue* find(const std::string& key);
    bool contains(const std::string& key) const { return find(key) != nullptr; }
    void set(const std::string& key, PlistValue value);
    bool erase(const std::string& key);

    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<std::string> keys() const;
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    bool operator==(const PlistDict& o) const;

  private:
    // Large dictionaries (request maps of many paths) also keep the hash of each key with its
    // position, so building one of n keys does not cost n squared comparisons. The index holds
    // no copy of the keys, and a small dictionary none at all: a decoded request takes little
    // more than its texts.
    static constexpr size_t indexThreshold = 16;
    using Index = std::unordered_multimap<size_t, size_t>;
    void rebuildIndex();

    std::vector<Entry> entries_;
    std::unique_ptr<Index> index_;  // null below the threshold
};

class PlistValue {
  public:
    // std::uint64_t holds only integers above INT64_MAX (a list may store them unsigned);
    // every other integer is an Int64.
    using Storage = std::variant<std::monostate, bool, Int64, double, std::string, Date, PlistData,
                                 PlistArray, PlistDict, PlistUID, std::uint64_t>;

    PlistValue() = default;  // null (not a property-list type; stands for "nothing")
    PlistValue(bool v) : v_(v) {}
    PlistValue(int v) : v_(static_cast<Int64>(v)) {}
    PlistValue(Int64 v) : v_(v) {}
    PlistValue(std::uint64_t v) {
        if (v <= static_cast<std::uint64_t>(INT64_MAX))
            v_ = static_cast<Int64>(v);
        else
            v_ = v;
    }
    PlistValue(double v) : v_(v) {}
    PlistValue(const char* v) : v_(std::string(v)) {}
    PlistValue(std::string v) : v_(std::move(v)) {}
    PlistValue(Date v) : v_(v) {}
    PlistValue(PlistData v) : v_(std::move(v)) {}
    PlistValue(PlistArray v) : v_(std::move(v)) {}
    PlistValue(PlistDict v) : v_(std::move(v)) {}
    PlistValue(PlistUID v) : v_(v) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool isBool() const { return std::holds_alternative<bool>(v_); }
    bool isInteger() const { return std::holds_alternative<Int64>(v_); }
    bool isReal() const { return std::holds_alternative<double>(v_); }
    bool isString() const { return std::holds_alternative<std::string>(v_); }
    bool isDate() const { return std::holds_alternative<Date>(v_); }
    bool isData() const { return std::holds_alternative<PlistData>(v_); }
    bool isArray() const { return std::holds_alternative<PlistArray>(v_); }
    bool isDict() const { return std::holds_alternative<PlistDict>(v_); }
    bool isUID() const { return std::holds_alternative<PlistUID>(v_); }
    bool isUnsignedInteger() const { return std::holds_alternative<std::uint64_t>(v_); }

    // Typed reads: nullptr when the value holds another type.
    const bool* asBool() const { return std::get_if<bool>(&v_); }
    const Int64* asInteger() const { return std::get_if<Int64>(&v_); }
    const double* asReal() const { return std::get_if<double>(&v_); }
    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const Date* asDate() const { return std::get_if<Date>(&v_); }
    const PlistData* asData() const { return std::get_if<PlistData>(&v_); }
    const PlistArray* asArray() const { return std::get_if<PlistArray>(&v_); }
    PlistArray* asArray() { return std::get_if<PlistArray>(&v_); }
    const PlistDict* asDict() const { return std::get_if<PlistDict>(&v_); }
    PlistDict* asDict() { return std::get_if<PlistDict>(&v_); }
    const PlistUID* asUID() const { return std::get_if<PlistUID>(&v_); }
    const std::uint64_t* asUnsignedInteger() const { return std::get_if<std::uint64_t>(&v_); }

    // Dictionary member, or nullptr when this is not a dictionary or has no such key.
    const PlistValue* operator[](const std::string& key) const;

    const Storage& storage() const { return v_; }
    bool operator==(const PlistValue& o) const { return v_ == o.v_; }

  private:
    Storage v_;
};

enum class PlistFormat { XML, Binary };

// What one parse of outside bytes may build: nesting of arrays and dictionaries, values and
// bytes of text and data, a shared object of a binary list counting at every use. The defaults
// hold any list of ours many times over; callers of small lists tighten them.
struct PlistLimits {
    size_t maxDepth = 256;
    size_t maxNodes = size_t(1) << 22;
    size_t maxBytes = size_t(256) << 20;
    // libplist ends a text at its first NUL ("/x/dir\0zzz/b" would arrive as "/x/dir"); where
    // that would change a meaning, a binary list holding such a text is refused.
    bool textsMayHoldNul = true;
    // The bytes of the list itself (a file larger is refused unread).
    size_t maxSourceBytes = size_t(256) << 20;
    // The memory the value takes once built: every value at each use (a shared object of a
    // binary list at every reference) costs a decoded value, a dictionary key its text object,
    // and each adds the bytes of its text or data.
    size_t maxDecodedBytes = SIZE_MAX;
    static constexpr size_t kDecodedValueBytes = sizeof(PlistValue);
    static constexpr size_t kDecodedKeyBytes = sizeof(std::string);

    // A list another program or person wrote that we only look into: an application's
    // Info.plist, a preference or recent-item list. Real ones are a few KB; a small file whose
    // shared objects expand to millions of values must cost nothing.
    static PlistLimits outsideList() {
        PlistLimits limits;
        limits.maxNodes = 65536;
        limits.maxBytes = size_t(4) << 20;
        limits.maxSourceBytes = size_t(1) << 20;
        return limits;
    }
};

// True when the bytes stay within the limits (a binary list is also checked to be well formed:
// trailer, offset table, markers and references in bounds, string keys, no cycle). Nothing is
// built. *decodedBytes gets the decoded size counted (past the limit when that refused it).
bool checkPlistShape(const std::string& bytes, const PlistLimits& limits,
                     std::string* why = nullptr, size_t* decodedBytes = nullptr);

// Parses XML or binary property-list bytes. nullopt (and *error) on malformed input or input
// beyond the limits.
std::optional<PlistValue> parsePlist(const std::string& bytes, Error* error = nullptr,
                                     const PlistLimits& limits = {});
std::optional<std::string> serializePlist(const PlistValue& value, PlistFormat format,
                                          Error* error = nullptr);

// Files, by logical path (through the file-system root). A write replaces the file atomically
// (a temporary file in the same folder, then rename); an existing file keeps its mode, a new
// one gets newFileMode.
// A file larger than the limits' bytes is refused unread.
std::optional<PlistValue> readPlistFile(const std::string& path, Error* error = nullptr,
                                        const PlistLimits& limits = {});
bool writePlistFile(const std::string& path, const PlistValue& value,
                    PlistFormat format = PlistFormat::XML, Error* error = nullptr,
                    unsigned newFileMode = 0644);

// NSDictionary(contentsOf:): the dictionary at the root of the file, or an empty dictionary on
// any failure (missing file, malformed, beyond the limits, root of another type; *error says
// which, and stays untouched for a missing file).
PlistDict dictionaryContentsOf(const std::string& path);
PlistDict dictionaryContentsOf(const std::string& path, const PlistLimits& limits,
                               Error* error = nullptr);

namespace detail {
// A binary list checkPlistShape has accepted, decoded without libplist; nullopt when libplist
// would not read it either.
std::optional<PlistValue> decodeCheckedBinaryPlist(const std::string& bytes);
// parsePlist as libplist reads every list, binary ones included: what the decoder above must
// match.
std::optional<PlistValue> parsePlistThroughLibrary(const std::string& bytes, Error* error = nullptr,
                                                   const PlistLimits& limits = {});
// Whether a text or key can be stored; *why (when given) says why not.
bool plistTextIsValid(const std::string& s, std::string* why);
// A value as a binary list, byte for byte what libplist 2.2 writes for it, without libplist;
// nullopt, with the reason in *why, for a value no list can hold.
std::optional<std::string> encodeBinaryPlist(const PlistValue& value, std::string* why);
}  // namespace detail

}  // namespace platform
