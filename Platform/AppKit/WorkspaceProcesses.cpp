#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>

#include "Platform/AppKit/Workspace.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Process.h"
#include "Platform/System/UserIdentity.h"

namespace platform {

namespace {

constexpr const char* kMacOS = "/Contents/MacOS/";

// The bundle an executable runs from: ".../X.app" for ".../X.app/Contents/MacOS/name".
std::optional<std::string> bundleOfExecutable(const std::string& logical) {
    size_t at = logical.rfind(kMacOS);
    if (at == std::string::npos || at < 5) return std::nullopt;
    const std::string name = logical.substr(at + std::char_traits<char>::length(kMacOS));
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::string bundle = logical.substr(0, at);
    if (bundle.size() < 5 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) return std::nullopt;
    return bundle;
}

std::optional<std::string> executableOf(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

bool ownedByUs(pid_t pid) {
    struct stat st;
    const std::string dir = "/proc/" + std::to_string(pid);
    return ::stat(dir.c_str(), &st) == 0 && st.st_uid == currentUID();
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The process the pidfd holds has not exited: until it does, its pid names nobody else.
bool pidfdAlive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// A running application is held by a pidfd, so a signal never reaches a process that took over
// the pid after the application ended.
class ProcessApplication final : public NSRunningApplication {
  public:
    ProcessApplication(UniqueFd pidfd, std::optional<std::string> identifier)
        : pidfd_(std::move(pidfd)), identifier_(std::move(identifier)) {}

    std::optional<std::string> bundleIdentifier() const override { return identifier_; }

    bool terminate() override {
        return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0) == 0;
    }

  private:
    UniqueFd pidfd_;
    std::optional<std::string> identifier_;
};

}  // namespace

// The current user's processes that run from the Contents/MacOS folder of an ".app" under the
// root, each with that bundle's identifier.
std::vector<std::shared_ptr<NSRunningApplication>> NSWorkspace::runningApplications() {
    std::vector<std::shared_ptr<NSRunningApplication>> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    const pid_t self = ::getpid();
    while (dirent* d = ::readdir(proc)) {
        char* end = nullptr;
        long value = std::strtol(d->d_name, &end, 10);
        if (end == d->d_name || *end != '\0' || value <= 0 || value > INT_MAX) continue;
        const pid_t pid = static_cast<pid_t>(value);
        if (pid == self || !ownedByUs(pid)) continue;
        auto host = executableOf(pid);
        if (!host) continue;
        auto logical = toLogicalPath(*host);
        if (!logical) continue;
        auto bundle = bundleOfExecutable(*logical);
        if (!bundle) continue;
        UniqueFd pidfd(pidfdOpen(pid));
        if (!pidfd) continue;
        // Read again through the pidfd's process: the first look may have met an earlier
        // holder of the pid.
        if (!ownedByUs(pid) || executableOf(pid) != host || !pidfdAlive(pidfd.get())) continue;
        std::optional<std::string> identifier;
        if (auto b = Bundle::bundleWithPath(*bundle)) identifier = b->bundleIdentifier();
        out.push_back(std::make_shared<ProcessApplication>(std::move(pidfd), identifier));
    }
    ::closedir(proc);
    return out;
}

// Starts the bundle's CFBundleExecutable in a session of its own, its output discarded, and
// does not wait for it.
bool NSWorkspace::openURL(const URL& url) {
    const std::string path = url.path();
    if (path.empty()) return false;
    auto bundle = Bundle::bundleWithPath(path);
    if (!bundle) return false;
    const PlistValue* value = bundle->objectForInfoDictionaryKey("CFBundleExecutable");
    const std::string* name = value ? value->asString() : nullptr;
    // A plain file name: the plist must not point the start outside the bundle.
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find('/') != std::string::npos || name->find('\0') != std::string::npos)
        return false;
    Process process;
    process.setLaunchPath(bundle->bundlePath() + kMacOS + *name);
    process.setDiscardsStandardStreams(true);
    process.setStartsNewSession(true);
    return process.launch();
}

}  // namespace platform
