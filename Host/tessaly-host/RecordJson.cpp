#include "RecordJson.h"

#include <iostream>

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

}  // namespace

template <class T>
static Json list(const std::vector<std::shared_ptr<T>>& items) {
    Json a = Json::array();
    for (auto& i : items)
        if (i) a.push_back(toJson(*i));
    return a;
}

Json toJson(const tessaly::ModuleInformation& m) {
    Json j;
    j["finderID"] = m.finderID();
    j["title"] = m.title;
    j["type"] = m.type;
    j["description"] = m.description;
    j["version"] = m.version;
    j["featureInfo"] = list(m.featureInfo);
    return j;
}

Json toJson(const tessaly::FeatureInformation& f) {
    Json j;
    j["finderID"] = f.finderID();
    j["state"] = f.state;
    j["title"] = f.title;
    j["description"] = f.description;
    j["categoryInfo"] = list(f.categoryInfo);
    return j;
}

Json toJson(const tessaly::CategoryInformation& c) {
    Json j;
    j["finderID"] = c.finderID();
    j["state"] = c.state;
    j["title"] = c.title;
    j["description"] = c.description;
    j["kind"] = c.kind;
    j["size"] = c.size;
    Json urls = Json::array();
    for (auto& u : c.urls) urls.push_back(u.absoluteString());
    j["urls"] = urls;
    j["levelInt"] = c.levelInt;
    j["needRemoveCategory"] = c.needRemoveCategory;
    j["hashValueString"] = c.hashValueString();
    j["childrens"] = list(c.childrens);
    j["childrenCateogry"] = c.childrenCateogry ? list(*c.childrenCateogry) : Json(nullptr);
    return j;
}

Json toJson(const tessaly::FileInformation& e) {
    Json j;
    j["finderID"] = e.finderID();
    j["parentFinderID"] = e.parentFinderID;
    j["state"] = e.state;
    j["title"] = e.title;
    j["size"] = e.size;
    j["url"] = e.url.absoluteString();
    j["canDelete"] = e.canDelete;
    j["removeCategory"] = e.removeCategory;
    j["fileKind"] = e.fileKind;
    j["levelInt"] = e.levelInt;
    j["hashValueString"] = e.hashValueString();
    j["deleteStatus"] = e.deleteStatus;
    j["deleteErrorDesc"] = e.deleteErrorDesc;
    j["date"] = platform::iso8601(e.date);
    // Only a browser kind item's kind is shown: other attached values are row keys, which can
    // hold form values and user names.
    if (const auto* kind = std::any_cast<tessaly::PrivacyScanService::BrowserOperationStatus>(
            &e.attachInformation))
        j["attachInformation"] = caseName(*kind);
    // The plug-ins' switch texts; other texts may be row keys.
    if (const auto* text = std::any_cast<std::string>(&e.attachInformation);
        text && (*text == "Start" || *text == "Close"))
        j["attachInformation"] = *text;
    j["childrens"] = list(e.childrens);
    return j;
}

Json toJson(const tessaly::ScanFilesInformation& s) {
    Json j;
    j["url"] = s.url.absoluteString();
    j["folderSize"] = s.folderSize;
    j["folderNumber"] = s.folderNumber;
    j["fileSize"] = s.fileSize;
    j["fileNumber"] = s.fileNumber;
    return j;
}

Json toJson(const std::vector<std::shared_ptr<tessaly::ModuleInformation>>& modules) {
    return list(modules);
}

Json toJson(const std::vector<tessaly::ExtensionFinishItem>& items) {
    Json a = Json::array();
    for (const auto& i : items)
        a.push_back({{"path", i.url.path()}, {"status", i.status}, {"text", i.text}});
    return a;
}

void printJson(const Json& j) {
    std::cout << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

}  // namespace host
