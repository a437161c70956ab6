#pragma once
// The JSON form of the result records, with the records' own field names.

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Encoding/JsonWriter.h"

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
// The folders a scan listed but could not read, in the order found: the JSON marks each
// "unreadable": true.
std::vector<const tessaly::FileInformation*>& unreadableFolders();
// The items a plug-in request reported: [{"path", "status", "text"}].
Json toJson(const std::vector<tessaly::ExtensionFinishItem>& items);

// A document written as it is made, straight to standard output: a large tree of records is
// never held whole, neither as values nor as text. Indented as nlohmann's dump(2) indents on a
// terminal, compact otherwise (for programs, and fast for large trees). The last line ends when
// the stream object goes. Paths are bytes and need not be UTF-8: such text is shown with U+FFFD
// in place of what does not decode.
class JsonStream {
  public:
    JsonStream();
    ~JsonStream();
    JsonStream(const JsonStream&) = delete;
    JsonStream& operator=(const JsonStream&) = delete;

    void beginObject() { out_.beginObject(); }
    void endObject() { out_.endObject(); }
    void beginArray() { out_.beginArray(); }
    void endArray() { out_.endArray(); }
    void key(std::string_view name) { out_.key(name); }
    void value(const Json& j);
    void record(const tessaly::ModuleInformation& r);
    void record(const tessaly::FeatureInformation& r);
    void record(const tessaly::CategoryInformation& r);
    void record(const tessaly::FileInformation& r);
    void record(const tessaly::ScanFilesInformation& r);

    platform::JsonWriter& writer() { return out_; }

  private:
    template <class T>
    void writeRecord(const T& r);

    platform::JsonWriter out_;
};

// One whole document, as JsonStream writes it.
void printJson(const Json& j);

}  // namespace host
