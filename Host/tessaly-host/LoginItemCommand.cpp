// tessaly-host login-item: lists the login items as the scan does, switches the entry of one
// service label and prints its new switch text.
#include "LoginItemCommand.h"

#include <memory>

#include "Awaited.h"
#include "Options.h"
#include "RecordJson.h"
#include "Scanners.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/ToolKits/OptimizationService.h"

namespace host {

// Switches one login item, found by its service label, and judges success by the entry's own text
// afterwards. A temporary feature and category receive the scan, whose completion is awaited
// before the tree is read. The entry found there is handed to updateLoginItem, which is awaited in
// turn before the text is read again.
const char* const kLoginItemUsage =
    "  login-item on|off LABEL\n"
    "                        list the login items (scan login-items shows them), switch the\n"
    "                        service LABEL on (opening its application) or off (asking its\n"
    "                        running applications to quit) with launchctl, and print its new\n"
    "                        switch text as JSON; status 1 when the switch did not take\n";

namespace {

using tessaly::FileInformation;
using tessaly::OptimizationService;

// The pointer form of any_cast gives null instead of throwing when the value holds another type,
// so such an entry reads as "".
std::string textOf(const FileInformation& entry) {
    const auto* text = std::any_cast<std::string>(&entry.attachInformation);
    return text ? *text : "";
}

}  // namespace

int commandLoginItem(const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[0] != "on" && args[0] != "off"))
        return fail("usage: login-item on|off LABEL");
    if (auto status = ready()) return *status;
    const bool on = args[0] == "on";
    const std::string& label = args[1];

    auto feature = std::make_shared<tessaly::FeatureInformation>(
        12, 1, platform::Image(), "Login Items", "",
        std::vector<std::shared_ptr<tessaly::CategoryInformation>>{}, nullptr, std::any());
    auto category = loginItemCategory(feature);
    auto listed = std::make_shared<Awaited<bool>>();
    OptimizationService::shard()->scanLoginItem(category, [listed] { listed->set(true); });
    listed->wait();
    if (std::string why = loginItemFailure(*feature); !why.empty()) return fail(why, 1);

    std::shared_ptr<FileInformation> entry, app;
    // Applications are the outer level and their services the inner one. The loops do not stop at
    // a match, so the last entry with the label is taken.
    for (const auto& a : category->childrens)
        for (const auto& e : a->childrens)
            if (e->title == label) entry = e, app = a;
    if (!entry) return fail("no login item " + label);
    // "Close" stands for switched off and "Start" for switched on; a text without "Close" counts
    // as on.
    const bool isOff = textOf(*entry).find("Close") != std::string::npos;
    // A request is valid only from the opposite state. For "on" with the text "Start", isOff is
    // false and on is true, so the command ends with "already on".
    if (isOff != on) return fail(label + " is already " + (on ? "on" : "off"), 1);

    auto switched = std::make_shared<Awaited<bool>>();
    OptimizationService::shard()->updateLoginItem(entry, [switched] { switched->set(true); });
    switched->wait();
    const std::string text = textOf(*entry);
    printJson({{"label", label}, {"application", app->url.path()}, {"attachInformation", text}});
    // The completion carries no result, so only the text expected for the requested state counts
    // as success.
    return text == (on ? "Start" : "Close") ? 0 : 1;
}

}  // namespace host
