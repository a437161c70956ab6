#include "Platform/Foundation/JSON.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "Platform/Foundation/Guarded.h"
#include "Platform/Foundation/NoFollow.h"

namespace platform {
namespace {

// Deeper documents are refused rather than risking the stack of the writer and the comparer.
constexpr int kMaxDepth = 512;

// Whether arrays and objects nest more than `limit` deep, texts skipped.
bool nestsDeeper(std::string_view data, int limit) {
    int depth = 0;
    bool inText = false;
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (inText) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inText = false;
            continue;
        }
        if (c == '"')
            inText = true;
        else if ((c == '[' || c == '{') && ++depth > limit)
            return true;
        else if (c == ']' || c == '}')
            --depth;
    }
    return false;
}

Guarded<AtomicWriteFault>& writeFaultSlot() {
    static auto* slot = new Guarded<AtomicWriteFault>();
    return *slot;
}

}  // namespace

std::optional<JSONValue> jsonObjectWithData(std::string_view data) {
    // Checked in one pass before parsing: a parser callback for the depth would cost a scan of
    // the siblings at the end of every object, quadratic in a long array of them.
    if (nestsDeeper(data, kMaxDepth)) return std::nullopt;
    JSONValue value = JSONValue::parse(data.begin(), data.end(), nullptr,
                                       /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    return value;
}

std::optional<std::string> dataWithJSONObject(const JSONValue& value) {
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    try {
        return value.dump();
    } catch (const std::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

std::optional<Int64> jsonWholeNumber(const JSONValue& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<Int64>();
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<Int64>::max())) return std::nullopt;
        return static_cast<Int64>(n);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 itself does not fit; every double below it that is whole does.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<Int64>(d);
    }
    return std::nullopt;
}

std::optional<double> jsonDouble(const JSONValue& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

bool jsonEqual(const JSONValue& a, const JSONValue& b) {
    if (a.is_number() && b.is_number()) return a == b;  // mixed kinds compare by value
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !jsonEqual(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!jsonEqual(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

namespace {

// The test hook's error for a write of path, 0 for none.
int writeFault(const std::string& path) {
    AtomicWriteFault fault = writeFaultSlot().get();
    return fault ? fault(path) : 0;
}

}  // namespace

bool writeDataAtomicallyIn(int folderFd, const std::string& folderPath, const std::string& name,
                           std::string_view data, Error* error, mode_t newFileMode) {
    const std::string path = folderPath + "/" + name;
    if (int err = writeFault(path)) {
        if (error) *error = Error::posix(err, path);
        return false;
    }
    ReplaceOptions options;
    options.mode = newFileMode;
    options.keepExistingMode = true;
    options.keepExistingOwner = true;
    auto written = replaceFileAt(folderFd, name, data, options);
    if (!written) {
        if (error) *error = Error::posix(written.errorNumber(), path);
        return false;
    }
    return true;
}

bool writeDataAtomically(const std::string& path, std::string_view data, Error* error,
                         mode_t newFileMode) {
    if (int err = writeFault(path)) {
        if (error) *error = Error::posix(err, path);
        return false;
    }
    ReplaceOptions options;
    options.mode = newFileMode;
    options.keepExistingMode = true;
    auto written = replaceFile(path, data, options);
    if (!written) {
        if (error) *error = Error::posix(written.errorNumber(), path);
        return false;
    }
    return true;
}

void setAtomicWriteFault(AtomicWriteFault fault) {
    writeFaultSlot().set(std::move(fault));
}

}  // namespace platform
