// The reference lists of the uninstaller.
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"

#include <functional>
#include <mutex>
#include <optional>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/SearchPaths.h"

namespace tessaly {
namespace {

// A list built on first read (unless assigned before), read and replaced under its lock.
template <class T>
class LazyList {
  public:
    // Only stores the builder; nothing is listed until the first get, so creating the static is
    // cheap.
    explicit LazyList(std::function<std::vector<T>()> build) : build_(std::move(build)) {}

    // The builder runs while the lock is held, so simultaneous first readers wait for one build.
    // It must not read the same list, because std::mutex is not recursive. If it throws, value_
    // stays unset and the next read tries again.
    std::vector<T> get() {
        std::lock_guard<std::mutex> lock(m_);
        // Tests whether a value exists, not whether it has items: a list that was built or
        // assigned empty stays empty and is not rebuilt.
        if (!value_) value_ = build_();
        return *value_;
    }
    void set(std::vector<T> list) {
        std::lock_guard<std::mutex> lock(m_);
        value_ = std::move(list);
    }

  private:
    std::mutex m_;  // guards build_ and value_
    std::function<std::vector<T>()> build_;
    std::optional<std::vector<T>> value_;
};

// The function-local static is initialised once, even with several threads calling. It takes
// getBlackList, the plain builder; blackList would come back to this same storage.
LazyList<URL>& blackListStorage() {
    static LazyList<URL> list(UninstallScanService::getBlackList);
    return list;
}
LazyList<std::string>& regularFolderStorage() {
    static LazyList<std::string> list(UninstallScanService::getApplicationRegularFolder);
    return list;
}
LazyList<std::string>& specialAppStorage() {
    static LazyList<std::string> list(UninstallScanService::getSpecialApp);
    return list;
}

std::string firstPath(platform::SearchPathDirectory directory,
                      platform::SearchPathDomainMask domain) {
    auto paths = platform::NSSearchPathForDirectoriesInDomains(directory, domain, true);
    return paths.empty() ? std::string() : paths.front();
}

// The platform's append-path-component: exactly one separator between the two.
std::string appending(const std::string& folder, const char* component) {
    // The empty test comes first because back() on an empty string is undefined. "/Library" and
    // "/Library/" both give "/Library/Preferences".
    if (!folder.empty() && folder.back() == '/') return folder + component;
    return folder + "/" + component;
}

}  // namespace

std::vector<URL> UninstallScanService::blackList() {
    return blackListStorage().get();
}
void UninstallScanService::setBlackList(std::vector<URL> list) {
    blackListStorage().set(std::move(list));
}
std::vector<std::string> UninstallScanService::regularFolderList() {
    return regularFolderStorage().get();
}
void UninstallScanService::setRegularFolderList(std::vector<std::string> list) {
    regularFolderStorage().set(std::move(list));
}
std::vector<std::string> UninstallScanService::specialApp() {
    return specialAppStorage().get();
}
void UninstallScanService::setSpecialApp(std::vector<std::string> list) {
    specialAppStorage().set(std::move(list));
}

// Hands out a reference to the platform's set, with neither the copy nor the lock of the other
// lists.
const std::unordered_set<std::string>& UninstallScanService::appleApp() {
    return platform::systemApplicationIdentifiers();
}

std::vector<URL> UninstallScanService::getBlackList() {
    std::vector<URL> list;
    auto e = fileManager()->enumerator(URL::fileURLWithPath("/System/Applications", true), {},
                                       platform::skipsPackageDescendants);
    // Without an enumerator the result is empty, and the lazy list then keeps that as its built
    // value.
    if (!e) return list;
    while (auto url = e->nextObject()) list.push_back(std::move(*url));
    return list;
}

std::vector<std::string> UninstallScanService::getApplicationRegularFolder() {
    using platform::SearchPathDirectory;
    const std::string local =
        firstPath(SearchPathDirectory::libraryDirectory, platform::localDomainMask);
    const std::string user =
        firstPath(SearchPathDirectory::allLibrariesDirectory, platform::userDomainMask);
    const std::string support =
        firstPath(SearchPathDirectory::applicationSupportDirectory, platform::userDomainMask);
    // commonFolderItems lists each folder one level deep, so support stands for the items directly
    // inside it. bundledHelpers recognises job folders by the exact names "LaunchAgents" and
    // "LaunchDaemons".
    return {
        appending(local, "Preferences"),
        appending(local, "PreferencePanes"),
        appending(local, "LaunchAgents"),
        appending(local, "LaunchDaemons"),
        appending(local, "PrivilegedHelperTools"),
        appending(local, "StartupItems"),
        appending(user, "Preferences"),
        appending(user, "PreferencePanes"),
        appending(user, "LaunchAgents"),
        appending(user, "Saved Application State"),
        appending(user, "Containers"),
        appending(user, "WebKit"),
        appending(user, "Cache"),
        appending(user, "Cookies"),
        appending(user, "Logs"),
        support,
        "/Users/Shared",
    };
}

// vendorEntryApplies matches whole leading components, case-sensitively: "com.vmware" has 10
// characters, so "com.vmware.fusion" matches by the dot at index 10, while "com.vmwarex" does not.
// Entries therefore carry no trailing dot.
std::vector<std::string> UninstallScanService::getSpecialApp() {
    return {"com.vmware", "com.adobe", "com.parallels.desktop.console", "com.google.Chrome",
            "com.apple.Safari"};
}

}  // namespace tessaly
