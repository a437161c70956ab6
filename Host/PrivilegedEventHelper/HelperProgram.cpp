#include "Host/PrivilegedEventHelper/HelperProgram.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Host/PrivilegedEventHelper/ClientCheck.h"
#include "Host/PrivilegedEventHelper/EventHelperService.h"
#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Launchd/Launchd.h"
#include "Platform/Launchd/RootedFiles.h"
#include "Platform/ServiceManagement/EmbeddedPlist.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Platform/XPC/XPCListener.h"

namespace eventhelper {
namespace {

constexpr size_t kMaxImage = size_t(1) << 30;

void logLine(const std::string& line) {
    std::fprintf(stderr, "PrivilegedEventHelper: %s\n", line.c_str());
}

}  // namespace

platform::PlistDict ownInfoPlist() {
    // The executable actually running, read through its open descriptor.
    platform::rooted::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    std::string image;
    if (!fd || !platform::rooted::readAll(fd.get(), image, kMaxImage)) return {};
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string toolPath;
    if (n > 0) {
        auto logical = platform::toLogicalPath(std::string(buf, static_cast<size_t>(n)));
        if (logical) toolPath = *logical;
    }
    auto found = platform::embeddedPlist(image, toolPath, platform::EmbeddedPlistKind::info);
    return found.plist ? *found.plist : platform::PlistDict();
}

int runHelperProgram(std::vector<std::string> arguments) {
    if (auto root = platform::launchd::takeRootArgument(arguments)) {
        if (!platform::setFileSystemRoot(*root)) {
            logLine("no such root folder");
            return 2;
        }
    }
    const platform::PlistDict info = ownInfoPlist();
    std::string label = kDefaultServiceName;
    if (const auto* id = info.find("CFBundleIdentifier"); id && id->asString())
        label = *id->asString();

    ServiceSettings settings;
    if (const auto* v = info.find("CFBundleVersion"); v && v->asString())
        settings.version = *v->asString();
    settings.clientCheck = [info](const platform::XPCConnection& c, std::string* why) {
        return isAuthorizedClient(c, info, why);
    };
    settings.onClose = [] { platform::RunLoop::main().stop(); };
    settings.log = logLine;
    settings.installedFiles = {
        std::string(platform::kPrivilegedHelperToolsFolder) + "/" + label,
        std::string(platform::launchd::kLaunchDaemonsFolder) + "/" + label + ".plist"};
    auto service = std::make_shared<EventHelperService>(std::move(settings));

    platform::XPCListener listener(label);
    listener.setDelegate(
        [service](platform::XPCListener&, std::shared_ptr<platform::XPCConnection> connection) {
            return service->accept(connection);
        });
    platform::Error error;
    if (!listener.resume(&error)) {
        logLine("cannot listen on " + label + ": " + error.localizedDescription);
        return 1;
    }
    platform::RunLoop::main().setMainThread();
    platform::RunLoop::main().run();
    listener.invalidate();
    return 0;
}

}  // namespace eventhelper
