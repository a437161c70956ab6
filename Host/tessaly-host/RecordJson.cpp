/*
 * Turns the model records into JSON, either as a document in memory or as text streamed to
 * standard output. Each record type has one fields() template that names its keys and values, and
 * the sink passed in decides the form: DomSink fills a Json object for toJson(), StreamSink hands
 * each value to a JsonWriter for JsonStream::record(). Both sinks come back to fields() through
 * list(), so a whole tree is written depth first. Ready-made Json values take a separate path,
 * through writeValue().
 */
#include "RecordJson.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <type_traits>

#include "Platform/Base/Date.h"
#include "Platform/Foundation/CommandLine.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Model/ScanFilesInformation.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/ToolKits/MaintenanceService.h"

namespace host {
namespace {

// The switch has no default, and a value outside the listed cases falls through to the empty text
// below.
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
    // The sub-records go last: in the stream, keys appear in the order of these calls, so a
    // record's own values come before its nested ones.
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
    s.strings("urls", c.urls, [](const platform::URL& u) { return u.absoluteString(); });
    s.field("levelInt", c.levelInt);
    s.field("needRemoveCategory", c.needRemoveCategory);
    s.field("hashValueString", c.hashValueString());
    s.list("childrens", &c.childrens);
    // An unset childrenCateogry is passed as a null pointer and comes out as null, which keeps it
    // apart from an empty list, written as [].
    s.list("childrenCateogry", c.childrenCateogry ? &*c.childrenCateogry : nullptr);
}

// Entries are matched by address, not by content, so a copy of a listed entry does not count as
// unreadable. The search is linear and runs for each file entry, with an empty list answered at
// once.
bool isUnreadable(const tessaly::FileInformation& e) {
    const auto& list = unreadableFolders();
    return !list.empty() && std::find(list.begin(), list.end(), &e) != list.end();
}

// A std::any holds one type at a time, so at most one of the two attachInformation tests below
// succeeds and the stream never gets that key twice. With any other content the key is left out
// altogether.
template <class Sink>
void fields(Sink& s, const tessaly::FileInformation& e) {
    s.field("finderID", e.finderID());
    s.field("parentFinderID", e.parentFinderID);
    s.field("state", e.state);
    s.field("title", std::string_view(e.title));
    s.field("size", e.size);
    s.field("url", e.url.absoluteString());
    s.field("canDelete", e.canDelete);
    s.field("removeCategory", e.removeCategory);
    s.field("fileKind", e.fileKind);
    s.field("levelInt", e.levelInt);
    s.hashValueString(e);
    s.field("deleteStatus", e.deleteStatus);
    s.field("deleteErrorDesc", std::string_view(e.deleteErrorDesc));
    s.date("date", e.date);
    // Only a browser kind item's kind is shown: other attached values are row keys, which can
    // hold form values and user names.
    if (const auto* kind = std::any_cast<tessaly::PrivacyScanService::BrowserOperationStatus>(
            &e.attachInformation))
        s.field("attachInformation", caseName(*kind));
    // The plug-ins' switch texts; other texts may be row keys.
    if (const auto* text = std::any_cast<std::string>(&e.attachInformation);
        text && (*text == "Start" || *text == "Close"))
        s.field("attachInformation", *text);
    // The key is present only when true; readers must take its absence as false.
    if (isUnreadable(e)) s.field("unreadable", true);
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

// Collects one record's fields in j. Nested lists go through toJson(), so each child is built as a
// complete document of its own and then moved into the parent's array.
struct DomSink {
    Json j = Json::object();
    template <class V>
    void field(const char* key, V&& value) {
        j[key] = std::forward<V>(value);
    }
    void field(const char* key, std::string_view value) { j[key] = std::string(value); }
    template <class List, class Text>
    void strings(const char* key, const List& items, Text text) {
        Json a = Json::array();
        for (const auto& i : items) a.push_back(text(i));
        j[key] = std::move(a);
    }
    void hashValueString(const tessaly::FileInformation& e) {
        j["hashValueString"] = e.hashValueString();
    }
    void date(const char* key, const platform::Date& d) { j[key] = platform::iso8601(d); }
    // A missing list (nullptr) is null.
    template <class T>
    void list(const char* key, const std::vector<std::shared_ptr<T>>* items) {
        if (!items) {
            j[key] = nullptr;
            return;
        }
        Json a = Json::array();
        // Null entries are skipped, so the array can be shorter than the vector.
        for (auto& i : *items)
            if (i) a.push_back(toJson(*i));
        j[key] = std::move(a);
    }
};

template <class T>
Json dom(const T& record) {
    DomSink s;
    fields(s, record);
    // j is a member, not a local variable, so a plain return would copy the whole document; the
    // move hands it over.
    return std::move(s.j);
}

// Declared ahead because StreamSink::list() and writeRecord() call each other, once per level of
// the tree.
template <class T>
void writeRecord(platform::JsonWriter& out, const T& r);

// Each value goes to the writer as it is: no JSON value is made per field. Keys are the
// literals of fields(), taken with their length.
struct StreamSink {
    // Both members are references: the sink owns nothing and must not outlive the writer or the
    // buffer.
    platform::JsonWriter& out;
    std::string& scratch;  // reused for every entry's hash text

    // N counts the closing zero byte of the literal, so "url" has N = 4 and the key is its first 3
    // characters. This holds for string literals, not for a larger buffer that is only partly
    // filled.
    template <size_t N>
    void field(const char (&key)[N], std::string_view v) {
        out.plainKey(std::string_view(key, N - 1));
        out.string(v);
    }
    template <size_t N>
    void field(const char (&key)[N], const std::string& v) {
        field(key, std::string_view(v));
    }
    // Needed for the result of caseName(): without this overload C++ would prefer the built-in
    // conversion from pointer to bool over making a string_view, and the kind would be written as
    // true.
    template <size_t N>
    void field(const char (&key)[N], const char* v) {
        field(key, std::string_view(v));
    }
    template <size_t N>
    void field(const char (&key)[N], bool v) {
        out.plainKey(std::string_view(key, N - 1));
        out.boolean(v);
    }
    // bool is an integral type in C++, so it is ruled out here and left to the overload above.
    // Signed and unsigned values take separate calls because a large unsigned one does not fit the
    // signed range: the highest 64-bit value would turn into -1.
    template <size_t N, class I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    void field(const char (&key)[N], I v) {
        out.plainKey(std::string_view(key, N - 1));
        if constexpr (std::is_signed_v<I>)
            out.integer(v);
        else
            out.unsignedInteger(v);
    }
    template <class List, class Text>
    void strings(const char* key, const List& items, Text text) {
        out.plainKey(key);
        out.beginArray();
        for (const auto& i : items) out.string(text(i));
        out.endArray();
    }
    // The text is written out before this returns, so the next entry is free to overwrite scratch.
    void hashValueString(const tessaly::FileInformation& e) {
        e.writeHashValueString(scratch);
        field("hashValueString", scratch);
    }
    void date(const char* key, const platform::Date& d) {
        // The date is formatted into this local buffer and n is its length, so no string is
        // allocated per entry.
        char text[40];
        const size_t n = platform::iso8601(d, text);
        out.plainKey(key);
        out.string(std::string_view(text, n));
    }
    template <class T>
    void list(const char* key, const std::vector<std::shared_ptr<T>>* items) {
        // The key comes before the test because both outcomes, null and an array, need it.
        out.plainKey(key);
        if (!items) {
            out.null();
            return;
        }
        out.beginArray();
        for (auto& i : *items)
            if (i) writeRecord(out, *i);
        out.endArray();
    }
};

template <class T>
void writeRecord(platform::JsonWriter& out, const T& r) {
    // One buffer per record type, kept between calls so that its capacity is reused. Nested file
    // entries share it with their parent, which works because fields() writes the hash before it
    // goes down into childrens. Being static and without a lock, it also requires that records are
    // written by one thread at a time.
    static std::string scratch;
    out.beginObject();
    StreamSink sink{out, scratch};
    fields(sink, r);
    out.endObject();
}

// A value of the library's own, written member by member.
void writeValue(platform::JsonWriter& out, const Json& j) {
    // Recurses through objects and arrays. The three number types stay apart so that large
    // unsigned integers and fractions keep their value. Object keys here can be any text, unlike
    // the literals of fields(), and go through key() instead of plainKey().
    switch (j.type()) {
        case Json::value_t::object:
            out.beginObject();
            for (const auto& [k, v] : j.items()) {
                out.key(k);
                writeValue(out, v);
            }
            out.endObject();
            break;
        case Json::value_t::array:
            out.beginArray();
            for (const auto& v : j) writeValue(out, v);
            out.endArray();
            break;
        case Json::value_t::string:
            // get_ref gives access to the stored string without copying it.
            out.string(j.get_ref<const std::string&>());
            break;
        case Json::value_t::boolean:
            out.boolean(j.get<bool>());
            break;
        case Json::value_t::number_integer:
            out.integer(j.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out.unsignedInteger(j.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            out.number(j.get<double>());
            break;
        default:  // null, and what JSON text cannot hold
            out.null();
            break;
    }
}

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
// One list for the whole process, created on first use and returned by reference so that callers
// can fill it. It holds plain pointers and owns nothing: the entries must stay alive, at the same
// address, until they have been written.
std::vector<const tessaly::FileInformation*>& unreadableFolders() {
    static std::vector<const tessaly::FileInformation*> folders;
    return folders;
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

// Output goes to descriptor 1 and not through std::cout, so text sent to std::cout while a stream
// is in use can land out of order.
JsonStream::JsonStream() : out_(1, platform::isTerminal(1)) {
    std::cout.flush();  // what was printed before comes first
}

JsonStream::~JsonStream() = default;

// Writes one complete value, so it fits after a key, as an array element or as the whole output.
void JsonStream::value(const Json& j) {
    writeValue(out_, j);
}

template <class T>
void JsonStream::writeRecord(const T& r) {
    // The qualifier is required: inside the class the plain name finds the member template, which
    // hides the free function.
    host::writeRecord(out_, r);
}

// The record() overloads are what make the compiler generate the template for each type. A new
// record type needs its own fields(), and an overload here and of toJson() for the forms it is
// used in.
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
    // Each inner pair starts with a string, so the library reads the braces as an object with
    // three keys and not as an array of arrays.
    for (const auto& i : items)
        a.push_back({{"path", i.url.path()}, {"status", i.status}, {"text", i.text}});
    return a;
}

void printJson(const Json& j) {
    // The stream is a temporary that ends with this statement, so its writer is gone before the
    // caller prints anything else.
    JsonStream().value(j);
}

}  // namespace host
