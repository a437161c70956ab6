#include "RecordJson.h"

#include <iostream>

#include "Platform/Foundation/CommandLine.h"
#include "Platform/Foundation/Date.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/ToolKits/MaintenanceService.h"

namespace host {
namespace {

const char* caseName(tessaly::PrivacyScanService::BrowserOperationStatus kind) {
    using K = tessaly::PrivacyScanService::BrowserOperationStatus;
    switch (kind) {
        case K::Visit:
            return "Visit";
        case K::Download:
            return "Download";
        case K::DownloadFile:
            return "DownloadFile";
        case K::LastTab:
            return "LastTab";
        case K::AutoValue:
            return "AutoValue";
        case K::LocalStorage:
            return "LocalStorage";
        case K::Cookies:
            return "Cookies";
        case K::Search:
            return "Search";
        case K::LoginHistory:
            return "LoginHistory";
    }
    return "";
}

// The fields of each record, once, for both forms: a document (DomSink) and a stream
// (StreamSink).
template <class Sink>
void fields(Sink& s, const tessaly::ModuleInformation& m) {
    s.field("finderID", m.finderID());
    s.field("title", m.title);
    s.field("type", m.type);
    s.field("description", m.description);
    s.field("version", m.version);
    s.list("featureInfo", &m.featureInfo);
}

template <class Sink>
void fields(Sink& s, const tessaly::FeatureInformation& f) {
    s.field("finderID", f.finderID());
    s.field("state", f.state);
    s.field("title", f.title);
    s.field("description", f.description);
    s.list("categoryInfo", &f.categoryInfo);
}

template <class Sink>
void fields(Sink& s, const tessaly::CategoryInformation& c) {
    s.field("finderID", c.finderID());
    s.field("state", c.state);
    s.field("title", c.title);
    s.field("description", c.description);
    s.field("kind", c.kind);
    s.field("size", c.size);
    Json urls = Json::array();
    for (auto& u : c.urls) urls.push_back(u.absoluteString());
    s.field("urls", std::move(urls));
    s.field("levelInt", c.levelInt);
    s.field("needRemoveCategory", c.needRemoveCategory);
    s.field("hashValueString", c.hashValueString());
    s.list("childrens", &c.childrens);
    s.list("childrenCateogry", c.childrenCateogry ? &*c.childrenCateogry : nullptr);
}

template <class Sink>
void fields(Sink& s, const tessaly::FileInformation& e) {
    s.field("finderID", e.finderID());
    s.field("parentFinderID", e.parentFinderID);
    s.field("state", e.state);
    s.field("title", e.title);
    s.field("size", e.size);
    s.field("url", e.url.absoluteString());
    s.field("canDelete", e.canDelete);
    s.field("removeCategory", e.removeCategory);
    s.field("fileKind", e.fileKind);
    s.field("levelInt", e.levelInt);
    s.field("hashValueString", e.hashValueString());
    s.field("deleteStatus", e.deleteStatus);
    s.field("deleteErrorDesc", e.deleteErrorDesc);
    s.field("date", platform::iso8601(e.date));
    // Only a browser kind item's kind is shown: other attached values are row keys, which can
    // hold form values and user names.
    if (const auto* kind = std::any_cast<tessaly::PrivacyScanService::BrowserOperationStatus>(
            &e.attachInformation))
        s.field("attachInformation", caseName(*kind));
    // The plug-ins' switch texts; other texts may be row keys.
    if (const auto* text = std::any_cast<std::string>(&e.attachInformation);
        text && (*text == "Start" || *text == "Close"))
        s.field("attachInformation", *text);
    s.list("childrens", &e.childrens);
}

template <class Sink>
void fields(Sink& s, const tessaly::ScanFilesInformation& i) {
    s.field("url", i.url.absoluteString());
    s.field("folderSize", i.folderSize);
    s.field("folderNumber", i.folderNumber);
    s.field("fileSize", i.fileSize);
    s.field("fileNumber", i.fileNumber);
}

struct DomSink {
    Json j = Json::object();
    template <class V>
    void field(const char* key, V&& value) {
        j[key] = std::forward<V>(value);
    }
    // A missing list (nullptr) is null.
    template <class T>
    void list(const char* key, const std::vector<std::shared_ptr<T>>* items) {
        if (!items) {
            j[key] = nullptr;
            return;
        }
        Json a = Json::array();
        for (auto& i : *items)
            if (i) a.push_back(toJson(*i));
        j[key] = std::move(a);
    }
};

template <class T>
Json dom(const T& record) {
    DomSink s;
    fields(s, record);
    return std::move(s.j);
}

struct StreamSink {
    JsonStream& out;
    template <class V>
    void field(const char* key, V&& value) {
        out.key(key);
        out.value(Json(std::forward<V>(value)));
    }
    template <class T>
    void list(const char* key, const std::vector<std::shared_ptr<T>>* items) {
        out.key(key);
        if (!items) {
            out.value(Json(nullptr));
            return;
        }
        out.beginArray();
        for (auto& i : *items)
            if (i) out.record(*i);
        out.endArray();
    }
};

}  // namespace

Json toJson(const tessaly::ModuleInformation& m) {
    return dom(m);
}
Json toJson(const tessaly::FeatureInformation& f) {
    return dom(f);
}
Json toJson(const tessaly::CategoryInformation& c) {
    return dom(c);
}
Json toJson(const tessaly::FileInformation& e) {
    return dom(e);
}
Json toJson(const tessaly::ScanFilesInformation& s) {
    return dom(s);
}

Json toJson(const std::vector<std::shared_ptr<tessaly::ModuleInformation>>& modules) {
    Json a = Json::array();
    for (auto& m : modules)
        if (m) a.push_back(toJson(*m));
    return a;
}

JsonStream::JsonStream(std::ostream& out, bool pretty)
    : out_(out),
      pretty_(pretty),
      writer_(std::make_unique<Serializer>(nlohmann::detail::output_adapter<char>(out), ' ',
                                           Json::error_handler_t::replace)) {}

JsonStream::JsonStream() : JsonStream(std::cout, platform::isTerminal(1)) {}

JsonStream::~JsonStream() {
    out_ << '\n';
    out_.flush();
}

// Before a value in an array or a key in an object: the separator and, indented, a new line.
void JsonStream::element() {
    if (open_.empty()) return;
    if (open_.back()++ > 0) out_ << ',';
    if (pretty_) out_ << '\n' << std::string(2 * open_.size(), ' ');
}

void JsonStream::begin(char bracket) {
    if (!afterKey_) element();
    afterKey_ = false;
    out_ << bracket;
    open_.push_back(0);
}

void JsonStream::end(char bracket) {
    const bool empty = open_.back() == 0;
    open_.pop_back();
    if (pretty_ && !empty) out_ << '\n' << std::string(2 * open_.size(), ' ');
    out_ << bracket;
}

void JsonStream::beginObject() {
    begin('{');
}
void JsonStream::endObject() {
    end('}');
}
void JsonStream::beginArray() {
    begin('[');
}
void JsonStream::endArray() {
    end(']');
}

void JsonStream::key(const std::string& name) {
    element();
    writer_->dump(Json(name), false, false, 0);
    out_ << (pretty_ ? ": " : ":");
    afterKey_ = true;
}

void JsonStream::value(const Json& j) {
    if (!afterKey_) element();
    afterKey_ = false;
    writer_->dump(j, pretty_, false, pretty_ ? 2 : 0,
                  pretty_ ? static_cast<unsigned>(2 * open_.size()) : 0);
}

template <class T>
void JsonStream::writeRecord(const T& r) {
    beginObject();
    StreamSink sink{*this};
    fields(sink, r);
    endObject();
}

void JsonStream::record(const tessaly::ModuleInformation& r) {
    writeRecord(r);
}
void JsonStream::record(const tessaly::FeatureInformation& r) {
    writeRecord(r);
}
void JsonStream::record(const tessaly::CategoryInformation& r) {
    writeRecord(r);
}
void JsonStream::record(const tessaly::FileInformation& r) {
    writeRecord(r);
}
void JsonStream::record(const tessaly::ScanFilesInformation& r) {
    writeRecord(r);
}

Json toJson(const std::vector<tessaly::ExtensionFinishItem>& items) {
    Json a = Json::array();
    for (const auto& i : items)
        a.push_back({{"path", i.url.path()}, {"status", i.status}, {"text", i.text}});
    return a;
}

void printJson(const Json& j) {
    JsonStream().value(j);
}

void printJson(const Json& j, std::ostream& out, bool pretty) {
    JsonStream(out, pretty).value(j);
}

}  // namespace host
