#pragma once
// JSON reading and writing, as the platform's JSON serialization does it, over nlohmann-json.
//
// Values keep their members in file order, so a document read and written back differs only in
// layout. Numbers keep their kind: a whole number stays whole (1700000000000 is written as such,
// never as 1.7e+12) and a number with a fraction is not a whole number.
//
// Files are named by logical paths (through the file-system root).

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Base/Error.h"
#include "Platform/Base/Types.h"

namespace platform {

using JSONValue = nlohmann::ordered_json;

// JSONSerialization.jsonObject(with:): the top level must be an object or an array. nullopt
// for text that is not JSON, not UTF-8, or nested deeper than 512 levels.
std::optional<JSONValue> jsonObjectWithData(std::string_view data);

// One array member of a document's top-level object, as byte ranges of the document's text: a
// long list is read element by element, and cut, without a tree of the whole document.
struct JSONMemberArray {
    bool found = false;  // the member is there and is an array
    size_t begin = 0;    // the array's "["
    size_t end = 0;      // one past its "]"
    std::vector<std::pair<size_t, size_t>> elements;  // each element's [begin, end)
};
// The member `key` of the top-level object of data, once data is checked in one pass as
// jsonObjectWithData checks it; of a key given twice, the last counts, as in a parsed document.
// nullopt for text jsonObjectWithData refuses, or whose top level is not an object.
std::optional<JSONMemberArray> jsonObjectMemberArray(std::string_view data, std::string_view key);
// data without the array's elements that `drop` marks, the rest of the text as it was.
std::string jsonWithoutElements(std::string_view data, const JSONMemberArray& array,
                                const std::vector<bool>& drop);
// One element of the array as a value; nullopt when it is no JSON value.
std::optional<JSONValue> jsonElement(std::string_view data, std::pair<size_t, size_t> element);

// JSONSerialization.data(withJSONObject:): compact UTF-8. nullopt when the value cannot be
// written (a top level that is neither object nor array).
std::optional<std::string> dataWithJSONObject(const JSONValue& value);

// The value as a whole number: an integer, or a number without fraction that fits an Int64.
std::optional<Int64> jsonWholeNumber(const JSONValue& value);
// Any number as a double; nullopt for other values.
std::optional<double> jsonDouble(const JSONValue& value);
// Equality in content: objects compare member by member whatever their order, numbers by
// value (1 and 1.0 are equal).
bool jsonEqual(const JSONValue& a, const JSONValue& b);

// Replaces the whole file atomically: a temporary file in its folder is written, synced and
// renamed over it, so a failed write leaves the old file whole. An existing file keeps its mode;
// a new one gets newFileMode.
bool writeDataAtomically(const std::string& path, std::string_view data, Error* error = nullptr,
                         mode_t newFileMode = 0600);

// The same for `name` in an open folder (folderPath names it, for the hook and the errors): the
// file is replaced in that folder, wherever its path leads now, and keeps its owner and mode
// (a store of the user's rewritten by root stays hers).
bool writeDataAtomicallyIn(int folderFd, const std::string& folderPath, const std::string& name,
                           std::string_view data, Error* error = nullptr,
                           mode_t newFileMode = 0600);

// Test hook, asked at every writeDataAtomically with the logical path: a result other than 0
// fails the write with that error number before anything is written. An empty hook removes it.
using AtomicWriteFault = std::function<int(const std::string& path)>;
void setAtomicWriteFault(AtomicWriteFault fault);

}  // namespace platform
