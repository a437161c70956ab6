#pragma once
// The JSON form of the result records, with the records' own field names.

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace tessaly {
class ModuleInformation;
class FeatureInformation;
class CategoryInformation;
class FileInformation;
class ScanFilesInformation;
struct ExtensionFinishItem;
}  // namespace tessaly

namespace host {

using Json = nlohmann::ordered_json;

Json toJson(const tessaly::ModuleInformation& m);
Json toJson(const tessaly::FeatureInformation& f);
Json toJson(const tessaly::CategoryInformation& c);
Json toJson(const tessaly::FileInformation& e);
Json toJson(const tessaly::ScanFilesInformation& s);
Json toJson(const std::vector<std::shared_ptr<tessaly::ModuleInformation>>& modules);
// The items a plug-in request reported: [{"path", "status", "text"}].
Json toJson(const std::vector<tessaly::ExtensionFinishItem>& items);

// Writes the document to standard output. Paths are bytes and need not be UTF-8: such text is
// shown with U+FFFD in place of what does not decode.
void printJson(const Json& j);

}  // namespace host
