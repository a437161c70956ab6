// tessaly-host shred: hands the paths to the shredder service, runs the main loop until its
// report came, and prints the report as JSON.
#include "ShredCommand.h"

#include <climits>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "Options.h"
#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/URL.h"
#include "RecordJson.h"
#include "Tessaly/ToolKits/ShreadService.h"

namespace host {

const char* const kShredUsage =
    "  shred PATH...         overwrite and remove the files and folders at the host paths\n"
    "                        (inside the root, when one is given) and print each path's\n"
    "                        status and whether all were shredded as JSON; exit status 1\n"
    "                        when any was not\n";

namespace {

using Status = tessaly::ShreadService::ShredStatus;

const char* statusName(tessaly::Int raw) {
    switch (tessaly::ShreadService::ShredStatusFromRawValue(raw).value_or(Status::Prepare)) {
        case Status::Success:
            return "Success";
        case Status::ShredFail:
            return "ShredFail";
        case Status::DeleteFail:
            return "DeleteFail";
        case Status::PrivilegeFail:
            return "PrivilegeFail";
        case Status::Prepare:
            break;
    }
    return "Prepare";
}

// The logical path of a host path. Only the folder is resolved: a link named on the command
// line is shredded as the link, never as what it points to.
std::optional<std::string> logicalPath(const std::string& hostPath) {
    std::string path = hostPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (folder.empty()) folder = "/";
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto real = platform::canonicalHostPath(folder);
    if (!real) return std::nullopt;
    std::string abs = *real == "/" ? "/" + name : *real + "/" + name;
    if (!platform::hasFileSystemRoot()) return abs;
    // Nothing outside the root is shredded.
    std::string root = platform::fileSystemRoot();
    if (abs.rfind(root + "/", 0) != 0) return std::nullopt;
    return platform::toLogicalPath(abs);
}

}  // namespace

int commandShred(const std::vector<std::string>& args) {
    if (args.empty()) return fail("shred needs a path");
    std::vector<platform::URL> urls;
    for (const auto& a : args) {
        auto logical = logicalPath(a);
        if (!logical) return fail("cannot shred " + a + ": not a path inside the root");
        urls.push_back(platform::URL::fileURLWithPath(*logical));
    }

    platform::RunLoop& loop = platform::RunLoop::main();
    loop.setMainThread();
    tessaly::ShreadService service;
    bool done = false, all = false;
    tessaly::ShreadService::ShredReport report;
    service.shred(urls, [&](bool flag, const tessaly::ShreadService::ShredReport& dict) {
        all = flag;
        report = dict;
        done = true;
    });
    loop.runUntil([&done] { return done; }, 365.0 * 24 * 3600);

    Json paths = Json::object();
    for (const auto& [path, entry] : report)
        paths[path] = {
            {"status", entry.first}, {"name", statusName(entry.first)}, {"desc", entry.second}};
    Json j;
    j["result"] = all;
    j["paths"] = std::move(paths);
    printJson(j);
    return all ? 0 : 1;
}

}  // namespace host
