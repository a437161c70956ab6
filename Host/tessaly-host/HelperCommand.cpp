// tessaly-host helper: installs the privileged helper, shows its installation state and asks it
// for its version, or asks it to close, through the library's shared helper client.
#include "HelperCommand.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "Options.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Tessaly/Helper/HelperProtocol.h"
#include "Tessaly/Helper/PrivilegeHelper.h"
#include "Tessaly/Model/Enumerations.h"

namespace host {

const char* const kHelperUsage =
    "  helper install|status|close\n"
    "                        install the bundle's privileged helper with SMJobBless, show\n"
    "                        its installation state (and its version when it answers), or\n"
    "                        ask it to close\n";

namespace {

using tessaly::PrivilegeHelper;

// How long a command waits for the helper to answer.
constexpr auto kAnswerWait = std::chrono::seconds(10);

// Waits for one answer from another thread, for a bounded time.
class Answer {
  public:
    void set(std::string text) {
        std::lock_guard<std::mutex> lock(m_);
        if (!text_) text_ = std::move(text);
        cv_.notify_all();
    }
    std::optional<std::string> wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, kAnswerWait, [this] { return text_.has_value(); });
        return text_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<std::string> text_;
};

int helperFail(const std::string& message) {
    return host::fail("helper: " + message, 1);
}

int install(const std::string& service) {
    std::string text =
        PrivilegeHelper::shard()->installPrivilege(platform::kSMDomainSystemLaunchd, service);
    if (!text.empty()) return helperFail(text);
    std::cout << "installed " << service << " (version " << PrivilegeHelper::applicationVersion()
              << ")\n";
    return 0;
}

int status(const std::string& service) {
    auto fm = platform::FileManager::defaultManager();
    auto helper = PrivilegeHelper::shard();
    auto installed = platform::UserDefaults::standard().objectForKey(
        PrivilegeHelper::installedVersionKey(service));
    const platform::PlistValue* reinstall =
        platform::Bundle::main().objectForInfoDictionaryKey("ReInstallHelper");
    const bool current = helper->isInstalledAndCurrent(service);
    std::cout << "service: " << service << "\n"
              << "launchd list: " << PrivilegeHelper::launchdPlistPath(service)
              << (fm->fileExists(PrivilegeHelper::launchdPlistPath(service)) ? "" : " (missing)")
              << "\n"
              << "tool: " << PrivilegeHelper::toolPath(service)
              << (fm->fileExists(PrivilegeHelper::toolPath(service)) ? "" : " (missing)") << "\n"
              << "application version: " << PrivilegeHelper::applicationVersion() << "\n"
              << "installed version: "
              << (installed && installed->asString() ? *installed->asString() : "(none)") << "\n"
              << "reinstall asked: "
              << (reinstall && reinstall->asBool() && *reinstall->asBool() ? "yes" : "no") << "\n"
              << "usable without installing: " << (current ? "yes" : "no") << "\n";
    if (!current) return 0;

    // Installed and current: getHelperTool installs nothing, it only connects.
    auto [tool, text] = helper->getHelperTool(service, platform::kSMDomainSystemLaunchd);
    if (!tool) return helperFail(text.value_or("no connection"));
    // Shared with the reply, which may come after the wait has given up.
    auto answer = std::make_shared<Answer>();
    tool->getHelperVersion([answer](std::string version) { answer->set("version " + version); });
    auto got = answer->wait();
    std::cout << "helper: " << got.value_or("no answer") << "\n";
    return got ? 0 : 1;
}

int close(const std::string& service) {
    auto helper = PrivilegeHelper::shard();
    if (!helper->isInstalledAndCurrent(service)) return helperFail("the helper is not installed");
    auto [tool, text] = helper->getHelperTool(service, platform::kSMDomainSystemLaunchd);
    if (!tool) return helperFail(text.value_or("no connection"));
    // The helper may close before it replies; either way the request has gone out.
    auto answer = std::make_shared<Answer>();
    tool->handleEventWithFailure(
        static_cast<tessaly::Int32>(tessaly::rawValue(tessaly::HelperHanldeEventID::CloseHelper)),
        platform::PlistDict(),
        [answer](bool, tessaly::Int32, std::optional<platform::PlistDict>) {
            answer->set("replied");
        },
        [answer](const platform::Error& error) { answer->set(error.localizedDescription); });
    auto got = answer->wait();
    std::cout << "close sent to " << service << ": " << got.value_or("no answer") << "\n";
    return 0;
}

}  // namespace

int commandHelper(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cerr << "usage: tessaly-host [options] helper install|status|close\n";
        return 2;
    }
    auto identifier = platform::Bundle::main().bundleIdentifier();
    if (!identifier) return helperFail("the bundle has no identifier");
    const std::string service = *identifier + "Helper";
    if (args[0] == "install") return install(service);
    if (args[0] == "status") return status(service);
    if (args[0] == "close") return close(service);
    std::cerr << "usage: tessaly-host [options] helper install|status|close\n";
    return 2;
}

}  // namespace host
