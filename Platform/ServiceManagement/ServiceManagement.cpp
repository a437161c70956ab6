#include "Platform/ServiceManagement/ServiceManagement.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "Platform/Base/PathParts.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Launchd/Launchd.h"
#include "Platform/Launchd/RootedFiles.h"
#include "Platform/ServiceManagement/EmbeddedPlist.h"

namespace platform {
namespace {

constexpr size_t kMaxToolSize = size_t(512) << 20;

std::mutex& hookMutex() {
    static std::mutex* m = new std::mutex;  // guards the test hooks (forcedCode and the others)
    return *m;
}
std::optional<int>& forcedCode() {
    static std::optional<int> code;
    return code;
}

bool usableLabel(const std::string& label) {
    if (label.empty() || label.size() > 200 || label == "." ||
        label.find("..") != std::string::npos)
        return false;
    for (char c : label)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

const char* describe(int code) {
    switch (code) {
        case kSMErrorInternalFailure:
            return "An internal failure has occurred.";
        case kSMErrorInvalidSignature:
            return "The helper tool does not carry the identity its label names.";
        case kSMErrorAuthorizationFailure:
            return "The authorization was not granted.";
        case kSMErrorToolNotValid:
            return "The helper tool is missing or not valid.";
        case kSMErrorJobNotFound:
            return "The job was not found.";
        case kSMErrorServiceUnavailable:
            return "The service is unavailable.";
        case kSMErrorJobPlistNotFound:
            return "The helper tool carries no launchd property list.";
        case kSMErrorJobMustBeEnabled:
            return "The job must be enabled.";
        case kSMErrorInvalidPlist:
            return "The launchd property list is not valid.";
        default:
            return "The helper tool could not be installed.";
    }
}

bool fail(Error* outError, int code) {
    if (outError) {
        outError->domain = kSMErrorDomainLaunchd;
        outError->code = code;
        outError->localizedDescription = describe(code);
    }
    return false;
}

}  // namespace

void setSMJobBlessFailureForTesting(std::optional<int> code) {
    std::lock_guard<std::mutex> lock(hookMutex());
    forcedCode() = code;
}

bool SMJobBless(const std::string& domain, const std::string& label, AuthorizationRef authorization,
                Error* outError) {
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        if (forcedCode()) return fail(outError, *forcedCode());
    }
    if (domain != kSMDomainSystemLaunchd) return fail(outError, kSMErrorInternalFailure);
    if (!authorizationIsGranted(authorization)) return fail(outError, kSMErrorAuthorizationFailure);

    auto bundle = Bundle::mainBundle();
    if (!usableLabel(label) || !bundle || bundle->bundlePath().empty())
        return fail(outError, kSMErrorToolNotValid);
    std::string toolPath = bundle->bundlePath() + "/Contents/Library/LaunchServices/" + label;
    std::string host = toHostPath(toolPath);
    UniqueFd tool(
        host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    auto read = tool ? readAll(tool.get(), kMaxToolSize) : Result<std::string>(SystemError{});
    if (!read) return fail(outError, kSMErrorToolNotValid);
    std::string image = std::move(*read);
    tool.reset();

    auto info = embeddedPlist(image, toolPath, EmbeddedPlistKind::info);
    if (!info) return fail(outError, kSMErrorToolNotValid);
    const PlistValue* identifier = info->find("CFBundleIdentifier");
    if (!identifier || !identifier->isString() || *identifier->asString() != label)
        return fail(outError, kSMErrorInvalidSignature);

    auto job = embeddedPlist(image, toolPath, EmbeddedPlistKind::launchd);
    if (!job)
        return fail(outError, job.errorNumber() == kMalformedEmbeddedPlist
                                  ? kSMErrorInvalidPlist
                                  : kSMErrorJobPlistNotFound);
    const PlistValue* jobLabel = job->find("Label");
    if (!jobLabel || !jobLabel->isString() || *jobLabel->asString() != label)
        return fail(outError, kSMErrorInvalidPlist);

    std::string installed = joinedPath(kPrivilegedHelperToolsFolder, label);
    PlistDict daemon = *job;
    daemon.set("Program", installed);
    auto daemonBytes = serializePlist(PlistValue(daemon), PlistFormat::XML);
    if (!daemonBytes || !launchd::parseJob(daemon)) return fail(outError, kSMErrorInvalidPlist);

    auto toolsFolder = rooted::openDirectory(kPrivilegedHelperToolsFolder, true);
    auto daemonsFolder = rooted::openDirectory(launchd::kLaunchDaemonsFolder, true);
    if (!toolsFolder || !daemonsFolder) return fail(outError, kSMErrorInternalFailure);
    UniqueFd tools = std::move(*toolsFolder), daemons = std::move(*daemonsFolder);
    ReplaceOptions toolFile, listFile;
    // Root's and executable by all, readable by nobody else: a program of the account that runs
    // it cannot read it, so the kernel makes it non-dumpable from the exec on.
    toolFile.mode = 0711;
    listFile.mode = 0644;
    toolFile.rootOwned = listFile.rootOwned = true;
    if (!replaceFileAt(tools.get(), label, image, toolFile) ||
        !replaceFileAt(daemons.get(), label + ".plist", *daemonBytes, listFile))
        return fail(outError, kSMErrorInternalFailure);

    // What runs under the label now is the replaced program, whoever started it: it goes before
    // anyone asks the new one.
    auto installedJob = launchd::parseJob(daemon);
    launchd::stopJob(label, installedJob ? installedJob->machServices : std::vector<std::string>{});
    return true;
}

}  // namespace platform
