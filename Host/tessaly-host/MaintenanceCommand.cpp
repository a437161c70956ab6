// tessaly-host plugin / helper-tools / task: switches one plug-in through the privileged helper,
// lists the privileged helper tools, or runs the DNS flush or the Spotlight rebuild.
#include "MaintenanceCommand.h"

#include <memory>

#include "Awaited.h"
#include "Options.h"
#include "RecordJson.h"
#include "Scanners.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/ToolKits/MaintenanceService.h"
#include "Tessaly/ToolKits/OptimizationService.h"

namespace host {

const char* const kMaintenanceUsage =
    "  plugin disable|enable PATH\n"
    "                        move the plug-in at PATH (a path as for clean; scan plugins lists\n"
    "                        them) into its \" Disabled\" twin folder or back, through the\n"
    "                        privileged helper, and print the outcome and the entry as JSON\n"
    "  helper-tools          list the privileged helper tools with their applications and\n"
    "                        launchd lists as JSON\n"
    "  task dns|spotlight    flush the DNS cache or rebuild the Spotlight index through the\n"
    "                        privileged helper and print the outcome as JSON\n";

namespace {

using tessaly::ExtensionFinishItem;
using tessaly::FileInformation;
using tessaly::MaintenanceService;

std::string maintenanceNormalised(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

int commandPlugin(const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[0] != "disable" && args[0] != "enable"))
        return fail("usage: plugin disable|enable PATH");
    const bool disable = args[0] == "disable";
    std::string error;
    auto logical = pathFromCommandLine(args[1], PathUse::Remove, &error);
    if (!logical) return fail(error);
    const std::string path = maintenanceNormalised(*logical);

    auto feature = std::make_shared<tessaly::FeatureInformation>(
        13, 1, platform::Image(), "Plug-ins", "",
        std::vector<std::shared_ptr<tessaly::CategoryInformation>>{}, nullptr, std::any());
    MaintenanceService::scanMaintenance(feature, pluginDescriptions(), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    std::shared_ptr<FileInformation> entry;
    for (const auto& c : feature->categoryInfo)
        for (const auto& e : c->childrens)
            if (maintenanceNormalised(e->url.path()) == path) entry = e;
    if (!entry) return fail("no plug-in at " + path);
    const auto* text = std::any_cast<std::string>(&entry->attachInformation);
    if (text && *text == (disable ? "Close" : "Start"))
        return fail(path + " is already " + (disable ? "disabled" : "enabled"), 1);

    auto outcome = std::make_shared<Awaited<Json>>();
    MaintenanceService::shard()->moveExtensionCategory(
        entry, [outcome, entry](bool ok, const std::vector<ExtensionFinishItem>& items) {
            const auto* state = std::any_cast<std::string>(&entry->attachInformation);
            outcome->set({{"ok", ok},
                          {"items", toJson(items)},
                          {"path", entry->url.path()},
                          {"attachInformation", state ? *state : ""}});
        });
    Json j = outcome->wait();
    printJson(j);
    return j["ok"].get<bool>() ? 0 : 1;
}

int commandHelperTools(const std::vector<std::string>& args) {
    if (!args.empty()) return fail("helper-tools takes no arguments");
    auto result = std::make_shared<Awaited<Json>>();
    MaintenanceService::shard()->scanHelperTool(
        [result](const MaintenanceService::HelperToolResult& tools) {
            Json j = Json::object();
            for (const auto& [identifier, urls] : tools) {
                Json paths = Json::array();
                for (const auto& u : urls) paths.push_back(u.path());
                j[identifier] = paths;
            }
            result->set(std::move(j));
        });
    printJson(result->wait());
    return 0;
}

int commandTask(const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "dns" && args[0] != "spotlight"))
        return fail("usage: task dns|spotlight");
    auto outcome = std::make_shared<Awaited<Json>>();
    auto finish = [outcome](bool ok, const std::string& text) {
        outcome->set({{"ok", ok}, {"text", text}});
    };
    if (args[0] == "dns")
        tessaly::OptimizationService::shard()->cleanDNS(finish);
    else
        tessaly::OptimizationService::shard()->rebuildSpotlight(finish);
    Json j = outcome->wait();
    printJson(j);
    return j["ok"].get<bool>() ? 0 : 1;
}

}  // namespace host
