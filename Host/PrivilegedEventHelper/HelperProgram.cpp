#include "Host/PrivilegedEventHelper/HelperProgram.h"

#include <syslog.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "Host/PrivilegedEventHelper/ClientCheck.h"
#include "Host/PrivilegedEventHelper/EventHelperService.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Dispatch/RunLoop.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/Process.h"
#include "Platform/System/OpenFiles.h"
#include "Platform/System/ProcessMemory.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Launchd/Launchd.h"
#include "Platform/Launchd/RootedFiles.h"
#include "Platform/Security/Administrators.h"
#include "Platform/Security/PeerRuntime.h"
#include "Platform/ServiceManagement/EmbeddedPlist.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Platform/System/OpenFiles.h"
#include "Platform/XPC/XPCListener.h"

namespace eventhelper {
namespace {

void logLine(const std::string& line) {
    ::syslog(LOG_NOTICE, "%s", line.c_str());
}

}  // namespace

platform::PlistDict ownInfoPlist() {
    auto found = platform::runningProgramPlist(platform::EmbeddedPlistKind::info);
    return found ? *found : platform::PlistDict();
}

int runHelperProgram(std::vector<std::string> arguments) {
    platform::detachStandardStreams();
    // Every connection holds descriptors: the service's limit is the hard one.
    platform::raiseOpenFilesLimit();
    platform::keepLargeBlocksOutsideTheHeap();
    ::openlog("PrivilegedEventHelper", LOG_PID, LOG_DAEMON);
#ifdef HELPER_ROOT_ARGUMENT
    // Test and demo builds run inside the file-system root the launchd stand-in hands over on the
    // command line; a release build takes no root from anyone.
    if (auto root = platform::launchd::takeRootArgument(arguments)) {
        if (!platform::setFileSystemRoot(*root)) {
            logLine("no such root folder");
            return 2;
        }
    }
#else
    (void)arguments;
#endif
    const platform::PlistDict info = ownInfoPlist();
    std::string label = kDefaultServiceName;
    if (const auto* id = info.find("CFBundleIdentifier"); id && id->asString())
        label = *id->asString();
    // What is the product's own, which no request removes: the helper is named after the
    // application ("<identifier>Helper").
    platform::ProductIdentity product;
    product.identifier = label;
    if (product.identifier.size() > 6 &&
        product.identifier.compare(product.identifier.size() - 6, 6, "Helper") == 0)
        product.identifier.resize(product.identifier.size() - 6);
    product.helperLabels = {label, "Quorvex"};
    platform::setProductIdentity(product);

    ServiceSettings settings;
    if (const auto* v = info.find("CFBundleVersion"); v && v->asString())
        settings.version = *v->asString();
    // The helper acts only for root and the administrators: the application's code alone would
    // let every local account have it remove any file.
    const std::string settingsFile = "/Library/Preferences/" + label + ".plist";
    auto administrators = [settingsFile](const platform::XPCConnection& c, std::string* why) {
        return platform::peerIsAdministrator(c, settingsFile, why);
    };
    settings.userCheck = administrators;
    settings.clientCheck = [info](const platform::XPCConnection& c, std::string* why) {
        return isAuthorizedClient(c, info, why);
    };
    settings.requestCheck = [administrators](const platform::XPCConnection& c, std::string* why) {
        return platform::peerRuntimeIsSealed(c, why) && administrators(c, why);
    };
    settings.onClose = [] { platform::RunLoop::main().stop(); };
    // Set below, once the listener exists: idle, it stops listening and removes its socket.
    auto stopListening = std::make_shared<std::function<bool()>>();
    settings.onIdle = [stopListening] { return !*stopListening || (*stopListening)(); };
    settings.log = logLine;
    settings.installedFiles = {
        platform::joinedPath(platform::kPrivilegedHelperToolsFolder, label),
        platform::joinedPath(platform::launchd::kLaunchDaemonsFolder, label + ".plist")};
    auto service = std::make_shared<EventHelperService>(std::move(settings));

    platform::XPCListener listener(label);
    // The administrators' connections never wait behind the slots another account holds.
    listener.setPrivilegedAccounts(
        [settingsFile](uid_t uid) { return platform::accountIsAdministrator(uid, settingsFile); });
    // The account before any probe of the peer's process: a refused account costs none.
    listener.setAccountCheck(
        [administrators](const platform::XPCConnection& c, std::string* refusal) {
            std::string why;
            if (administrators(c, &why)) return true;
            auto peer = c.peerIdentity();
            logLine("refused a client (pid " + std::to_string(peer ? peer->pid : 0) + "): " + why);
            *refusal = platform::kNotAnAdministratorRefusal;
            return false;
        });
    listener.setDelegate(
        [service](platform::XPCListener&, std::shared_ptr<platform::XPCConnection> connection) {
            return service->accept(connection);
        });
    platform::Error error;
    if (!listener.resume(&error)) {
        logLine("cannot listen on " + label + ": " + error.localizedDescription);
        return 1;
    }
    *stopListening = [&listener] { return listener.invalidateIfIdle(); };
    service->startIdleTimer();
    platform::RunLoop::main().setMainThread();
    platform::RunLoop::main().run();
    listener.invalidate();
    return 0;
}

}  // namespace eventhelper
