#include "Options.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/PropertyList.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/ModuleInformation.h"

namespace host {

int fail(const std::string& message, int status) {
    std::cerr << "tessaly-host: " << message << "\n";
    return status;
}

std::optional<tessaly::Int> parseInteger(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text->c_str(), &end, 10);
    if (*end != 0 || errno == ERANGE) return std::nullopt;
    return static_cast<tessaly::Int>(n);
}

std::optional<double> parseSeconds(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    double s = std::strtod(text->c_str(), &end);
    if (*end != 0 || !(s >= 0) || !std::isfinite(s)) return std::nullopt;
    return s;
}

std::string formatBytes(tessaly::Int64 n) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1000 && u < 4) {
        v /= 1000;
        ++u;
    }
    char buf[64];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    else
        std::snprintf(buf, sizeof buf, "%.1f %s (%lld bytes)", v, units[u],
                      static_cast<long long>(n));
    return buf;
}

std::shared_ptr<tessaly::FeatureInformation> featureWithID(
    const std::vector<std::shared_ptr<tessaly::ModuleInformation>>& modules, tessaly::Int id) {
    for (const auto& m : modules)
        for (const auto& f : m->featureInfo)
            if (f->finderID() == id) return f;
    return nullptr;
}

namespace {

std::string absoluteHostPath(const std::string& path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    return path;
}

}  // namespace

std::string logicalFromCommandLine(const std::string& hostPath, bool isFolder) {
    std::string abs = absoluteHostPath(hostPath);
    if (auto logical = platform::toLogicalPath(abs);
        logical && platform::hasFileSystemRoot() && abs.rfind(platform::fileSystemRoot(), 0) == 0)
        return *logical;
    if (platform::hasFileSystemRoot()) {
        std::string folder = isFolder ? abs : abs.substr(0, abs.rfind('/'));
        platform::addPassthroughFolder(folder.empty() ? "/" : folder);
    }
    return abs;
}

std::optional<std::string> selectPathFromCommandLine(const std::optional<std::string>& text) {
    if (!text || text->empty() || (*text)[0] != '/') return std::nullopt;
    std::string path = *text;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::optional<std::vector<std::shared_ptr<tessaly::ModuleInformation>>> loadCatalogue(
    const std::string& hostFile, std::string* error) {
    std::string file;
    if (!hostFile.empty()) {
        struct stat st;
        if (::stat(hostFile.c_str(), &st) != 0) {
            *error = "cannot read module catalogue " + hostFile;
            return std::nullopt;
        }
        file = logicalFromCommandLine(hostFile, false);
    } else {
        file = tessaly::ModuleInformation::defaultModuleFile();
        if (file.empty()) {
            *error = "the application bundle has no Feature.plist";
            return std::nullopt;
        }
    }
    platform::Error readError;
    auto root = platform::readPlistFile(file, &readError);
    if (!root) {
        *error = "cannot read module catalogue " + file + ": " + readError.localizedDescription;
        return std::nullopt;
    }
    if (!root->isDict()) {
        *error = "module catalogue " + file + " is not a dictionary";
        return std::nullopt;
    }
    return tessaly::ModuleInformation::getModule(file);
}

}  // namespace host
