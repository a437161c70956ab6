// tessaly-host plugin / helper-tools / task / permissions: switches one plug-in through the
// privileged helper, lists the privileged helper tools, runs one optimisation task, or shows and
// resets the privacy permissions of one application.
#include "MaintenanceCommand.h"

#include <memory>
#include <set>

#include "Awaited.h"
#include "Options.h"
#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/TerminationCleanup.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "RecordJson.h"
#include "Scanners.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/ToolKits/MaintenanceService.h"
#include "Tessaly/ToolKits/OptimizationService.h"

namespace host {

// Runs maintenance operations of the library from the command line and prints their outcomes as
// JSON. Each command checks its arguments, calls ready(), and then either takes a direct result or
// passes a callback that fills a shared Awaited, on which the command blocks. The exit status
// follows the outcome reported, and several failures also pass a worded reason to fail after the
// JSON. Plug-ins are looked up in a fresh scan, while the tasks go straight to the shared
// OptimizationService.
const char* const kMaintenanceUsage =
    "  plugin disable|enable PATH\n"
    "                        move the plug-in at PATH (a path as for clean; scan plugins lists\n"
    "                        them) into its \" Disabled\" twin folder or back, through the\n"
    "                        privileged helper, and print the outcome and the entry as JSON\n"
    "  helper-tools          list the privileged helper tools with their applications and\n"
    "                        launchd lists as JSON\n"
    "  task dns|spotlight    flush the DNS cache or rebuild the Spotlight index through the\n"
    "                        privileged helper and print the outcome as JSON\n"
    "  task free-ram|purgeable|mail\n"
    "                        free memory, free purgeable space (dd fills the home volume up to\n"
    "                        a reserve, then the file goes) or set Mail's envelope files aside,\n"
    "                        and print the completion's values as JSON\n"
    "  permissions BUNDLE_ID [--reset SERVICE]\n"
    "                        print the privacy services both TCC databases record for the\n"
    "                        application as JSON; with --reset, reset SERVICE (kTCCServiceCamera\n"
    "                        or Camera) with tccutil first\n";

namespace {

using tessaly::ExtensionFinishItem;
using tessaly::FileInformation;
using tessaly::MaintenanceService;

bool sized(const std::string& path) {
    auto values =
        platform::URL::fileURLWithPath(path, false).resourceValues({platform::NSURLFileSizeKey});
    return values && values->fileSize;
}

// Tells whether freeUpRam will call back, by looking at the files it would size. An existing emoji
// font settles the answer alone, even if its size cannot be read; the runtime library in the
// private frameworks folder counts only when the font is absent.
bool freeUpRamAnswers() {
    using tessaly::OptimizationService;
    if (platform::FileManager::defaultManager()->fileExists(OptimizationService::emojiFontPath))
        return sized(OptimizationService::emojiFontPath);
    auto frameworks = platform::Bundle::main().privateFrameworksURL();
    return frameworks &&
           sized(platform::joinedPath(frameworks->path(), OptimizationService::runtimeLibraryName));
}

std::string maintenanceNormalised(std::string p) {
    // The size is taken before the string is cut, so "/a/b/" becomes "/a/b". Both sides of the
    // path comparison in commandPlugin go through this, so a trailing slash makes no difference.
    p.resize(platform::withoutTrailingSlash(p).size());
    return p;
}

}  // namespace

int commandPlugin(const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[0] != "disable" && args[0] != "enable"))
        return fail("usage: plugin disable|enable PATH");
    if (auto status = ready()) return *status;
    const bool disable = args[0] == "disable";
    std::string error;
    // An empty result means the path was refused, with the reason left in error.
    auto logical = pathFromCommandLine(args[1], PathUse::Remove, &error);
    if (!logical) return fail(error);
    const std::string path = maintenanceNormalised(*logical);

    auto feature = std::make_shared<tessaly::FeatureInformation>(
        13, 1, platform::Image(), "Plug-ins", "",
        std::vector<std::shared_ptr<tessaly::CategoryInformation>>{}, nullptr, std::any());
    // The scan has finished when this returns, so categoryInfo can be read at once without an
    // Awaited.
    MaintenanceService::scanMaintenance(feature, pluginDescriptions(), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    // The search runs through all categories without stopping, so the last entry at the path is
    // kept.
    std::shared_ptr<FileInformation> entry;
    for (const auto& c : feature->categoryInfo)
        for (const auto& e : c->childrens)
            if (maintenanceNormalised(e->url.path()) == path) entry = e;
    if (!entry) return fail("no plug-in at " + path);
    const auto* text = std::any_cast<std::string>(&entry->attachInformation);
    // "Close" marks a disabled plug-in and "Start" an enabled one. The move below is given only
    // the entry and no direction, so this check is what ties it to the word that was typed. An
    // entry without a text passes.
    if (text && *text == (disable ? "Close" : "Start"))
        return fail(path + " is already " + (disable ? "disabled" : "enabled"), 1);

    auto outcome = std::make_shared<Awaited<Json>>();
    MaintenanceService::shard()->moveExtensionCategory(
        entry, [outcome, entry](bool ok, const std::vector<ExtensionFinishItem>& items) {
            // Path and text are read inside the completion, so the output shows the entry as it
            // stands once the move has reported, not as the scan found it.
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
    if (!args.empty()) return refuseArgument("helper-tools", args[0]);
    if (auto status = ready()) return *status;
    auto result = std::make_shared<Awaited<Json>>();
    MaintenanceService::shard()->scanHelperTool(
        [result](const MaintenanceService::HelperToolResult& tools) {
            // Starting from an object makes an empty result print as {} instead of null; the array
            // below does the same for an identifier without URLs.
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
    const std::set<std::string> tasks = {"dns", "spotlight", "free-ram", "purgeable", "mail"};
    if (args.size() != 1 || !tasks.count(args[0]))
        return fail("usage: task dns|spotlight|free-ram|purgeable|mail");
    if (auto status = ready()) return *status;
    auto service = tessaly::OptimizationService::shard();
    if (args[0] == "mail") {
        // This task returns its result directly, so it needs no Awaited and is handled before one
        // is made.
        auto [ok, text] = service->speedUpMail();
        // The library's word for no envelope files found.
        if (!ok && text == "Empty")
            text = "no envelope index to set aside: no Envelope file in ~/Library/Mail/*/MailData";
        printJson({{"ok", ok}, {"text", text}});
        return ok ? 0 : fail("mail: " + text, 1);
    }
    auto outcome = std::make_shared<Awaited<Json>>();
    if (args[0] == "purgeable") {
        // Without dd nothing fills the volume, and the library would only say that the file it
        // never made could not be removed.
        if (!platform::FileManager::defaultManager()->fileExists("/bin/dd")) {
            const std::string text = "/bin/dd is not installed under the root";
            printJson({{"ok", false}, {"text", text}});
            return fail("purgeable: " + text, 1);
        }
        // Ctrl-C or a kill ends dd with the host and takes the filler away.
        platform::installTerminationCleanup();
        service->cleanPurgeable([outcome](bool ok, const std::optional<std::string>& text) {
            // A missing text becomes JSON null, which keeps it distinct from an empty one.
            outcome->set({{"ok", ok}, {"text", text ? Json(*text) : Json(nullptr)}});
        });
        Json j = outcome->wait();
        printJson(j);
        return j["ok"].get<bool>() ? 0 : 1;
    }
    if (args[0] == "free-ram") {
        // The task is started before the check below. Its callback shares ownership of outcome, so
        // returning early leaves nothing dangling.
        service->freeUpRam([outcome](bool ok, float freed, const std::optional<std::string>& text) {
            outcome->set(
                {{"ok", ok}, {"freed", freed}, {"text", text ? Json(*text) : Json(nullptr)}});
        });
        // The release says nothing at all when it has no file to size; the host tells that case
        // from the files themselves rather than waiting for an answer that will not come.
        if (!freeUpRamAnswers()) {
            printJson({{"called", false}});
            return 1;
        }
        Json j = outcome->wait();
        // Added after the wait, so that the key is present both here and in the early return,
        // where it is false.
        j["called"] = true;
        printJson(j);
        if (j["ok"].get<bool>()) return 0;
        const Json& text = j["text"];
        // The text may be null, and get<std::string> would throw on that, so the type is tested
        // first.
        return fail("free-ram: " + (text.is_string() ? text.get<std::string>() : "failed"), 1);
    }
    // Both remaining tasks report the same pair of values and can share one completion. The
    // argument check has left only dns and spotlight by this point.
    auto finish = [outcome](bool ok, const std::string& text) {
        outcome->set({{"ok", ok}, {"text", text}});
    };
    if (args[0] == "dns")
        service->cleanDNS(finish);
    else
        service->rebuildSpotlight(finish);
    Json j = outcome->wait();
    if (j["ok"].get<bool>()) {
        printJson(j);
        return 0;
    }
    // The library's text stays; the words beside it say why: the helper's refusal, or what its
    // tool did. A tool it could not start is named from the root when it is missing there.
    std::string reason = service->lastTaskReason();
    // 127 is the shell's status for a command that was not found. The first missing tool in the
    // list is named: for dns, with dscacheutil present and killall absent, the reason becomes
    // "killall is not installed under the root". If every tool exists, the library's last reason
    // stays.
    if (j["text"] == "error code:127") {
        const std::vector<std::string> tools =
            args[0] == "dns" ? std::vector<std::string>{"/usr/bin/dscacheutil", "/usr/bin/killall"}
                             : std::vector<std::string>{"/usr/bin/mdutil"};
        for (const auto& tool : tools)
            if (!platform::FileManager::defaultManager()->fileExists(tool)) {
                reason =
                    std::string(platform::lastComponent(tool)) + " is not installed under the root";
                break;
            }
    }
    // Done after the search, so both the library's reason and the one made here pass through it.
    // An empty result adds no "reason" key.
    reason = inWords(reason);
    if (!reason.empty()) j["reason"] = reason;
    printJson(j);
    const std::string text = j["text"].get<std::string>();
    // With a reason R the message reads "dns: R (error code:127)"; without one the library's text
    // stands alone.
    return fail(args[0] + ": " + (reason.empty() ? text : reason + " (" + text + ")"), 1);
}

int commandPermissions(const std::vector<std::string>& args) {
    using tessaly::PrivacyScanService;
    // The order matters: with no arguments the count test is already true, so args[0] is not
    // touched.
    if ((args.size() != 1 && !(args.size() == 3 && args[1] == "--reset")) || args[0].empty())
        return fail("usage: permissions BUNDLE_ID [--reset SERVICE]" +
                    std::string(!args.empty() && args[0].empty() ? " (BUNDLE_ID is \"\")" : ""));
    std::optional<PrivacyScanService::AppPermissionsName> name;
    if (args.size() == 3) {
        // The service is tried as typed first and then with the prefix, so "kTCCServiceCamera"
        // matches at once and "Camera" on the second try. An unknown name ends the command before
        // anything is reset.
        name = PrivacyScanService::AppPermissionsNameFromRawValue(args[2]);
        if (!name)
            name = PrivacyScanService::AppPermissionsNameFromRawValue("kTCCService" + args[2]);
        if (!name) return fail("unknown service " + shown(args[2]));
    }
    if (auto status = ready()) return *status;
    Json j = Json::object();
    // The reset comes before the permissions are read, so the printed lists show what is recorded
    // after it.
    if (name) {
        // An empty string means the reset succeeded; "text" is added only when there is a failure
        // to tell.
        const std::string failure =
            tessaly::OptimizationService::cleanSinglePermissionFailure(*name, args[0]);
        j["reset"] = {{"service", PrivacyScanService::rawValue(*name)}, {"ok", failure.empty()}};
        if (!failure.empty()) j["reset"]["text"] = failure;
    }
    Json permissions = Json::object();
    for (const auto& [client, services] :
         tessaly::OptimizationService::singleApplicationPermission(args[0]))
        permissions[client] = Json(std::vector<std::string>(services.begin(), services.end()));
    j["permissions"] = permissions;
    printJson(j);
    // Testing contains first matters, because indexing a missing "reset" would insert a null.
    // Without --reset the command succeeds here, even with no permissions listed.
    if (!j.contains("reset") || j["reset"]["ok"].get<bool>()) return 0;
    // Reached only when ok is false, which is exactly when "text" was stored above, so reading it
    // as a string holds.
    return fail("permissions: " + j["reset"]["text"].get<std::string>(), 1);
}

}  // namespace host
