// The login items: listing the user's launchd services per application, and switching one.
#include <atomic>
#include <utility>

#include "Platform/AppKit/Workspace.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/ScanEntry.h"
#include "Tessaly/ToolKits/LoginItemsAndLauchAgentsService.h"
#include "Tessaly/ToolKits/OptimizationService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {

namespace {

constexpr const char* kLaunchctl = "/bin/launchctl";

std::shared_ptr<FileInformation> loginEntry(Int finderID, Int parentFinderID, std::string title,
                                            URL url, std::any text,
                                            const std::shared_ptr<FileInformation>& parent) {
    return std::make_shared<FileInformation>(
        rawValue(CheckState::unchecked), finderID, parentFinderID, std::move(title), Image(), 0,
        platform::Date::now(), std::move(url), "", false, true, std::move(text),
        std::vector<std::shared_ptr<FileInformation>>{}, nullptr, rawValue(FilesKind::Maintenance),
        0, parent);
}

// A label becomes part of one argument ("user/<uid>/<label>"): it must name one service.
bool usableLabel(const std::string& label) {
    return !label.empty() && label.find('/') == std::string::npos &&
           label.find('\0') == std::string::npos;
}

std::string userService(const std::string& label) {
    return "user/" + std::to_string(platform::currentUID()) + "/" + label;
}

bool launchctl(const std::string& verb, const std::string& label) {
    return TerminalUtils::run(kLaunchctl, {verb, userService(label)}).answered();
}

// The identifier of the application the listing tied the label to; none without one. Only
// that application is asked to quit: "com" or "com.example" would be the prefix of every
// label of the vendor.
std::optional<std::string> ownerOf(const FileInformation& item) {
    auto parent = item.parentFileInfo();
    if (!parent || parent->url.path().empty()) return std::nullopt;
    auto bundle = platform::Bundle::bundleWithURL(parent->url);
    auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
    if (!identifier || identifier->empty()) return std::nullopt;
    return identifier;
}

void switchOff(const std::shared_ptr<FileInformation>& item, const std::string& label,
               std::function<void()> finish) {
    const std::optional<std::string> owner = ownerOf(*item);
    auto disable = [item, label, finish] {
        if (launchctl("disable", label)) item->attachInformation = std::string("Close");
        finish();
    };
    auto apps = platform::NSWorkspace::sharedWorkspace()->runningApplications();
    if (apps.empty()) {
        disable();
        return;
    }
    struct Join {
        std::shared_ptr<platform::SerialGCDService> runner =
            std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
        size_t counted = 0;  // only inside tasks of runner
        size_t expected = 0;
        std::atomic<bool> finished{false};
    };
    auto join = std::make_shared<Join>();
    join->expected = apps.size();
    for (const auto& app : apps) {
        platform::DispatchQueue::global().async([join, app, owner, disable, finish] {
            if (owner && app->bundleIdentifier() == owner) app->terminate();
            join->runner->asyncRun(
                [join, disable] {
                    if (++join->counted != join->expected) return;
                    if (!join->finished.exchange(true)) disable();
                },
                [join, finish](platform::JThreadSatefy::THREADRUNERROR) {
                    // The runner is this call's own and never stopped; should it refuse all
                    // the same, the call still ends once.
                    if (!join->finished.exchange(true)) finish();
                });
        });
    }
}

}  // namespace

void OptimizationService::scanLoginItem(const std::shared_ptr<CategoryInformation>& cates,
                                        std::function<void()> finishFunc) {
    LoginItemsAndLauchAgentsService::getAllAssociationAppOrWhy(
        [cates, finishFunc = std::move(finishFunc)](
            const LoginItemsAndLauchAgentsService::Associations& table, const std::string& why) {
            if (cates) {
                // Why nothing could be listed: no entry is not the same as no login item.
                if (!why.empty()) cates->description = why;
                for (const auto& [url, labels] : table) {
                    auto app =
                        loginEntry(static_cast<Int>(cates->childrens.size()), cates->finderID(),
                                   url.lastPathComponent(), url, std::any(), nullptr);
                    // A listed application, like every listed item, carries what the listing
                    // saw; its labels name no file and so are never removed.
                    app->scanRecord = scanRecordOfListed(app->url);
                    for (const auto& [label, state] : labels) {
                        app->childrens.push_back(loginEntry(static_cast<Int>(app->childrens.size()),
                                                            app->finderID(), label,
                                                            URL::emptyPath(), state, app));
                    }
                    cates->childrens.push_back(app);
                }
            }
            if (finishFunc) finishFunc();
        });
}

void OptimizationService::updateLoginItem(const std::shared_ptr<FileInformation>& item,
                                          std::function<void()> finish) {
    if (!finish) finish = [] {};
    const std::string* text = item ? std::any_cast<std::string>(&item->attachInformation) : nullptr;
    if (!text || !usableLabel(item->title)) {
        finish();
        return;
    }
    const std::string label = item->title;
    if (text->find("Close") != std::string::npos) {
        auto parent = item->parentFileInfo();
        // Only an application where the listing would take one is started.
        if (!parent || !LoginItemsAndLauchAgentsService::trustedApplication(parent->url)) {
            finish();
            return;
        }
        platform::NSWorkspace::sharedWorkspace()->openURL(parent->url);
        if (launchctl("enable", label)) item->attachInformation = std::string("Start");
        finish();
        return;
    }
    switchOff(item, label, std::move(finish));
}

}  // namespace tessaly
