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

// Carries out one of three operations on the privileged helper and turns the outcome into printed
// text and an exit status. commandHelper checks the words, calls ready(), derives the service name
// from the bundle identifier and hands it to install, status or close. The last two ask
// isInstalledAndCurrent before they connect through getHelperTool, and then send one asynchronous
// request. Its callbacks fill a shared Answer, on which the command's own thread blocks for a
// bounded time.
const char* const kHelperUsage =
    "  helper install|status|close\n"
    "                        install the bundle's privileged helper with SMJobBless, show\n"
    "                        its installation state and whether it answers (status exits 1\n"
    "                        when it does not, saying why), or ask it to close (exits 1\n"
    "                        unless it confirms)\n";

namespace {

using tessaly::PrivilegeHelper;

// How long a command waits for the helper to answer.
constexpr auto kAnswerWait = std::chrono::seconds(10);

// Waits for one answer from another thread, for a bounded time: whether the helper replied,
// and the reply's text or why it did not.
class Answer {
  public:
    // The text depends on the flag: with replied set it is what the helper said, possibly empty,
    // otherwise the reason there was no reply.
    struct Got {
        bool replied;
        std::string text;
    };
    // The first outcome wins. The reply and failure callbacks of a request share one Answer, so a
    // second call leaves got_ unchanged and merely wakes the waiter again.
    void set(bool replied, std::string text) {
        std::lock_guard<std::mutex> lock(m_);
        if (!got_) got_ = Got{replied, std::move(text)};
        cv_.notify_all();
    }
    Got wait() {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate is tested before sleeping, so an answer set before the wait began is not
        // missed, and a spurious wake-up goes back to waiting.
        cv_.wait_for(lock, kAnswerWait, [this] { return got_.has_value(); });
        // After a timeout got_ is still empty and the fallback takes its place, so callers handle
        // silence like a reported failure. The text spells out the length of kAnswerWait and has
        // to change with it.
        return got_.value_or(Got{false, "no reply within 10 seconds"});
    }

  private:
    std::mutex m_;  // guards got_ (with cv_)
    std::condition_variable cv_;
    std::optional<Got> got_;
};

int helperFail(const std::string& message) {
    return host::fail("helper: " + message, 1);
}

int install(const std::string& service) {
    // The outcome comes back as text: an empty string means installed, anything else is the reason
    // it failed.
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
    // The recorded version may be absent or not a string. Both cases print as "(none)" and count
    // as a differing version below.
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
              << (installed && installed->asString() ? *installed->asString() : "(none)") << "\n";
    // The bundle asks for a reinstall when the versions differ; say one is due only then.
    const bool asked = reinstall && reinstall->asBool() && *reinstall->asBool();
    // With "1.2" recorded and an application version of "1.3" this is true, yet "yes" is printed
    // only if the bundle's ReInstallHelper flag is true as well.
    const bool differ = !installed || !installed->asString() ||
                        *installed->asString() != PrivilegeHelper::applicationVersion();
    std::cout << "reinstall: "
              << (!asked   ? "no (the bundle asks for none)"
                  : differ ? "yes (the installed version differs)"
                           : "no (the versions match)")
              << "\n";
    if (!current) {
        std::cout << "helper: not asked: not installed or not current (helper install)\n";
        return 0;
    }

    // Installed and current: getHelperTool installs nothing, it only connects.
    auto [tool, text] = helper->getHelperTool(service, platform::kSMDomainSystemLaunchd);
    // The error text is optional even when there is no tool, hence the fallback words.
    if (!tool) {
        std::cout << "helper: does not answer: " << text.value_or("no connection") << "\n";
        return 1;
    }
    // Shared with the reply, which may come after the wait has given up.
    auto answer = std::make_shared<Answer>();
    // Whichever callback comes first decides the exit status. A version "3" ends as "helper:
    // answers, version 3" and status 0; an error prints its description and gives 1.
    tool->getHelperVersionWithFailure(
        [answer](std::string version) { answer->set(true, "version " + version); },
        [answer](const platform::Error& error) { answer->set(false, error.localizedDescription); });
    auto got = answer->wait();
    std::cout << (got.replied ? "helper: answers, " : "helper: does not answer: ") << got.text
              << "\n";
    return got.replied ? 0 : 1;
}

int close(const std::string& service) {
    auto helper = PrivilegeHelper::shard();
    // Checked before connecting, because getHelperTool could otherwise install the helper merely
    // to close it.
    if (!helper->isInstalledAndCurrent(service)) return helperFail("the helper is not installed");
    auto [tool, text] = helper->getHelperTool(service, platform::kSMDomainSystemLaunchd);
    if (!tool) return helperFail(text.value_or("no connection"));
    // The helper confirms with its reply; a break or silence is no confirmation.
    auto answer = std::make_shared<Answer>();
    // The event travels as the raw value of its enumerator, with an empty dictionary because it
    // has no parameters. The three values of the reply are ignored: that a reply came at all is
    // the confirmation.
    tool->handleEventWithFailure(
        static_cast<tessaly::Int32>(tessaly::rawValue(tessaly::HelperHanldeEventID::CloseHelper)),
        platform::PlistDict(),
        [answer](bool, tessaly::Int32, std::optional<platform::PlistDict>) {
            answer->set(true, "");
        },
        [answer](const platform::Error& error) { answer->set(false, error.localizedDescription); });
    auto got = answer->wait();
    if (!got.replied) return helperFail("close not confirmed: " + got.text);
    std::cout << "close confirmed by " << service << "\n";
    return 0;
}

}  // namespace

int commandHelper(const std::vector<std::string>& args) {
    if (args.empty()) return fail("usage: helper install|status|close");
    if (args[0] != "install" && args[0] != "status" && args[0] != "close")
        return fail("unknown helper command " + shown(args[0]) + " (install, status or close)");
    // Surplus words are refused before ready() and before anything touches the helper.
    if (args.size() > 1) return refuseArgument("helper " + args[0], args[1]);
    if (auto status = ready()) return *status;
    auto identifier = platform::Bundle::main().bundleIdentifier();
    if (!identifier) return helperFail("the bundle has no identifier");
    // The suffix is joined without a separator: "com.example.app" gives "com.example.appHelper".
    // The same name selects the launchd list, the tool path and the recorded version, so all three
    // operations must derive it alike.
    const std::string service = *identifier + "Helper";
    if (args[0] == "install") return install(service);
    if (args[0] == "status") return status(service);
    return close(service);
}

}  // namespace host
