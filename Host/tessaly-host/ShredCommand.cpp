// tessaly-host shred: hands the paths to the shredder service, runs the main loop until its
// report came, and prints the report as JSON.
#include "ShredCommand.h"

#include <cerrno>
#include <iostream>

#include "Options.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/URL.h"
#include "RecordJson.h"
#include "Tessaly/ToolKits/ShreadService.h"

namespace host {

const char* const kShredUsage =
    "  shred PATH...         overwrite and remove the files and folders at the paths\n"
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

// The shredder names the system's refusal by its number ("fopen 31"); the ones a person meets
// are said in words: a file with other names, which overwriting would change under those names
// too, a protected location, a file it may not open. Other texts pass through inWords.
std::string described(const std::string& path, std::string desc) {
    const std::string name(platform::lastComponent(path));
    const std::pair<int, std::string> words[] = {
        {EMLINK, "has other names (hard links); not overwritten"},
        {platform::kBelongsToTheSystemError, platform::belongsToTheSystemText(name)},
        {EACCES, "permission denied"},
    };
    for (const auto& [number, text] : words) {
        const std::string code = "fopen " + std::to_string(number);
        const size_t at = desc.find(code);
        const size_t end = at + code.size();
        if (at != std::string::npos && (end == desc.size() || desc[end] < '0' || desc[end] > '9'))
            desc.replace(at, code.size(), text);
    }
    return refusalInWords(path, desc);
}

}  // namespace

int commandShred(const std::vector<std::string>& args) {
    if (args.empty()) return fail("shred needs a path");
    if (auto status = ready()) return *status;
    std::vector<platform::URL> urls;
    for (const auto& a : args) {
        std::string error;
        auto logical = pathFromCommandLine(a, PathUse::Remove, &error);
        if (!logical) return fail("shred: " + error);
        if (*logical == "/") return fail("cannot shred " + shown(a) + ": it is the root itself");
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
    loop.runUntil([&done] { return done; }, 365.0 * 24 * 3600, platform::RunLoop::Watch::Posted);

    Json paths = Json::object();
    for (const auto& [path, entry] : report)
        paths[path] = {{"status", entry.first},
                       {"name", statusName(entry.first)},
                       {"desc", described(path, entry.second)}};
    Json j;
    j["result"] = all;
    j["paths"] = std::move(paths);
    printJson(j);
    return all ? 0 : 1;
}

}  // namespace host
