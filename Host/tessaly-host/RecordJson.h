#pragma once
// The JSON form of the result records, with the records' own field names.

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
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

// A document written as it is made, straight into a stream: a large tree of records is never
// held whole, neither as values nor as text. Indented as nlohmann's dump(2) indents, or
// compact. The last line ends when the stream object goes. Paths are bytes and need not be
// UTF-8: such text is shown with U+FFFD in place of what does not decode.
class JsonStream {
  public:
    // To standard output: indented on a terminal, compact otherwise (for programs, and fast for
    // large trees).
    JsonStream();
    JsonStream(std::ostream& out, bool pretty);
    ~JsonStream();
    JsonStream(const JsonStream&) = delete;
    JsonStream& operator=(const JsonStream&) = delete;

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(const std::string& name);
    void value(const Json& j);
    void record(const tessaly::ModuleInformation& r);
    void record(const tessaly::FeatureInformation& r);
    void record(const tessaly::CategoryInformation& r);
    void record(const tessaly::FileInformation& r);
    void record(const tessaly::ScanFilesInformation& r);

  private:
    using Serializer = nlohmann::detail::serializer<Json>;
    void element();
    void begin(char bracket);
    void end(char bracket);
    template <class T>
    void writeRecord(const T& r);

    std::ostream& out_;
    bool pretty_;
    // The library's own writer (its public stream operator has no replacing mode).
    std::unique_ptr<Serializer> writer_;
    std::vector<size_t> open_;  // elements written so far in each open container
    bool afterKey_ = false;
};

// One whole document, as JsonStream writes it.
void printJson(const Json& j);
void printJson(const Json& j, std::ostream& out, bool pretty);

}  // namespace host
