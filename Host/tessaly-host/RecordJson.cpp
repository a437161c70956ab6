#include "RecordJson.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <type_traits>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/CommandLine.h"
#include "Platform/Foundation/Date.h"
#include "Platform/System/Processors.h"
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
    s.strings("urls", c.urls,
              [](const platform::URL& u) -> const std::string& { return u.absoluteString(); });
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
    s.hashValueString(e);
    s.field("deleteStatus", e.deleteStatus);
    s.field("deleteErrorDesc", e.deleteErrorDesc);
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

template <class T>
void writeRecord(platform::JsonWriter& out, const T& r, bool parallel);
void writeEntries(platform::JsonWriter& out,
                  const std::vector<std::shared_ptr<tessaly::FileInformation>>& entries);

// Each value goes to the writer as it is: no JSON value is made per field.
struct StreamSink {
    platform::JsonWriter& out;
    std::string& scratch;  // reused for every entry's hash text
    bool parallel;         // lists of entries may be written on several threads

    void field(const char* key, const std::string& v) {
        out.key(key);
        out.string(v);
    }
    void field(const char* key, const char* v) {
        out.key(key);
        out.string(v);
    }
    void field(const char* key, bool v) {
        out.key(key);
        out.boolean(v);
    }
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    void field(const char* key, I v) {
        out.key(key);
        if constexpr (std::is_signed_v<I>)
            out.integer(v);
        else
            out.unsignedInteger(v);
    }
    template <class List, class Text>
    void strings(const char* key, const List& items, Text text) {
        out.key(key);
        out.beginArray();
        for (const auto& i : items) out.string(text(i));
        out.endArray();
    }
    void hashValueString(const tessaly::FileInformation& e) {
        e.writeHashValueString(scratch);
        field("hashValueString", scratch);
    }
    void date(const char* key, const platform::Date& d) {
        char text[40];
        const size_t n = platform::iso8601(d, text);
        out.key(key);
        out.string(std::string_view(text, n));
    }
    template <class T>
    void list(const char* key, const std::vector<std::shared_ptr<T>>* items) {
        out.key(key);
        if (!items) {
            out.null();
            return;
        }
        out.beginArray();
        if constexpr (std::is_same_v<T, tessaly::FileInformation>) {
            if (parallel) {
                writeEntries(out, *items);
                out.endArray();
                return;
            }
        }
        for (auto& i : *items)
            if (i) writeRecord(out, *i, parallel);
        out.endArray();
    }
};

template <class T>
void writeRecord(platform::JsonWriter& out, const T& r, bool parallel) {
    thread_local std::string scratch;
    out.beginObject();
    StreamSink sink{out, scratch, parallel};
    fields(sink, r);
    out.endObject();
}

// The number of entries of a subtree, counted up to `limit` at most.
size_t entriesUpTo(const tessaly::FileInformation& e, size_t limit) {
    size_t n = 1;
    for (const auto& c : e.childrens) {
        if (n >= limit) break;
        if (c) n += entriesUpTo(*c, limit - n);
    }
    return n;
}

// A run of entries written into a text of its own on a worker.
struct Piece {
    std::string text;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// Entries are most of a large tree's text. Runs of small subtrees, about kPieceEntries entries
// each, are written on the pool's threads into texts of their own, and the texts are copied out
// in order; a larger subtree is opened here and its entries are handled alike. At most a few
// pieces per thread are ahead of the copy, so the text held stays small.
constexpr size_t kPieceEntries = 2048;

void writeEntries(platform::JsonWriter& out,
                  const std::vector<std::shared_ptr<tessaly::FileInformation>>& entries) {
    static const size_t width = platform::availableProcessorCount();
    if (width == 1) {
        for (const auto& e : entries)
            if (e) writeRecord(out, *e, false);
        return;
    }
    std::deque<std::shared_ptr<Piece>> ahead;
    // Texts copied out are handed to later pieces: fresh memory for every piece would cost a
    // page fault per 4 KiB of output, more than writing it.
    std::vector<std::string> spare;
    auto copyFirst = [&] {
        std::shared_ptr<Piece> piece = std::move(ahead.front());
        ahead.pop_front();
        std::unique_lock<std::mutex> lock(piece->mutex);
        piece->cv.wait(lock, [&] { return piece->done; });
        out.raw(piece->text);
        piece->text.clear();
        spare.push_back(std::move(piece->text));
    };
    const bool pretty = out.pretty();
    const size_t depth = out.depth();
    size_t runStart = 0, runEntries = 0;
    auto dispatchRun = [&](size_t end) {
        if (runStart == end) return;
        if (ahead.size() >= 4 * width) copyFirst();
        auto piece = std::make_shared<Piece>();
        if (!spare.empty()) {
            piece->text = std::move(spare.back());
            spare.pop_back();
        }
        piece->text.reserve(runEntries * 512);  // about what an entry takes, compact
        ahead.push_back(piece);
        platform::DispatchQueue::global().async(
            [piece, &entries, first = runStart, end, pretty, depth] {
                {
                    platform::JsonWriter text(&piece->text, pretty, depth);
                    bool any = false;
                    for (size_t i = first; i < end; ++i) {
                        if (!entries[i]) continue;
                        if (any) text.separator();
                        any = true;
                        writeRecord(text, *entries[i], false);
                    }
                }
                std::lock_guard<std::mutex> lock(piece->mutex);
                piece->done = true;
                piece->cv.notify_one();
            });
        runStart = end;
        runEntries = 0;
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i]) continue;
        const size_t n = entriesUpTo(*entries[i], kPieceEntries + 1);
        if (n > kPieceEntries) {
            dispatchRun(i);
            while (!ahead.empty()) copyFirst();
            writeRecord(out, *entries[i], true);
            runStart = i + 1;
            continue;
        }
        if (runEntries + n > kPieceEntries) dispatchRun(i);
        runEntries += n;
    }
    dispatchRun(entries.size());
    while (!ahead.empty()) copyFirst();
}

// A value of the library's own, written member by member.
void writeValue(platform::JsonWriter& out, const Json& j) {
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

JsonStream::JsonStream() : out_(1, platform::isTerminal(1)) {
    std::cout.flush();  // what was printed before comes first
}

JsonStream::~JsonStream() = default;

void JsonStream::value(const Json& j) {
    writeValue(out_, j);
}

template <class T>
void JsonStream::writeRecord(const T& r) {
    host::writeRecord(out_, r, true);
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

}  // namespace host
