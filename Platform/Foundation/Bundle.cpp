/*
 * Finds a bundle's Info.plist values and resource files, doing the disk work late. The constructor
 * only settles the paths; info() parses Info.plist at its first use, and mayHoldResource() lists
 * the resources folder at its first use, each under a once_flag so that threads sharing a bundle
 * do it once. Resource look-ups pass through that listing before they touch the file itself. One
 * process-wide main bundle sits behind a mutex, and setMain() keeps what it replaces.
 */
#include "Platform/Foundation/Bundle.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Platform/FileSystem/FileSystemRoot.h"

namespace platform {
namespace {

// stat follows links, so a link to a regular file counts as one. A path with no host counterpart
// is treated as missing.
bool isRegular(const std::string& logical) {
    struct stat st;
    std::string host = toHostPath(logical);
    return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool isDir(const std::string& logical) {
    struct stat st;
    std::string host = toHostPath(logical);
    return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::mutex& mainMutex() {
    static std::mutex m;  // guards the main bundle (mainStorage)
    return m;
}
// Starts as a bundle with an empty path, so main() has an object to refer to before the host sets
// one. Callers hold mainMutex() while they use the returned reference.
std::shared_ptr<const Bundle>& mainStorage() {
    static std::shared_ptr<const Bundle> b = std::make_shared<const Bundle>(std::string());
    return b;
}

}  // namespace

// The folder's names in ASCII lower case. Unusable (every name is looked up) when the folder
// cannot be listed or holds a name beyond ASCII, which case folding could match otherwise.
struct Bundle::ResourceNames {
    std::once_flag listed;
    // Stays false until a complete listing of plain ASCII names has been made; while it is false
    // the set is not consulted.
    bool usable = false;
    std::unordered_set<std::string> lowered;
};

namespace {

std::string asciiLowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool isASCII(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// A true answer means only "look on disk"; false means the name is surely not in the listing.
// Names are compared in lower case, so "Icon.PNG" passes when the folder holds "icon.png", and the
// file system's own case rule then decides. A name with a slash, such as "sub/a.png", passes
// unchecked because the listing covers the top folder alone.
bool Bundle::mayHoldResource(const std::string& file) const {
    if (!resourceNames_ || file.find('/') != std::string::npos || !isASCII(file)) return true;
    ResourceNames& names = *resourceNames_;
    std::call_once(names.listed, [&] {
        const std::string host = toHostPath(resources_);
        DIR* folder = host.empty() ? nullptr : ::opendir(host.c_str());
        // Returning normally still marks the once_flag as done: a folder that cannot be opened is
        // not tried again, and every later look-up goes to disk.
        if (!folder) return;
        bool usable = true;
        while (const dirent* entry = ::readdir(folder)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (!isASCII(name)) usable = false;
            names.lowered.insert(asciiLowered(std::move(name)));
        }
        ::closedir(folder);
        names.usable = usable;
    });
    return !names.usable || names.lowered.count(asciiLowered(file)) > 0;
}

// Trailing slashes go first, so "/Apps/A.app//" becomes "/Apps/A.app", while "/" stays as it is.
// An empty path leaves the other paths empty and resourceNames_ null, which the look-ups below
// test for.
Bundle::Bundle(std::string bundlePath) : path_(std::move(bundlePath)) {
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
    if (path_.empty()) return;
    // The Contents folder alone decides the layout. privateFrameworksURL() later reads the same
    // choice from whether resources_ differs from path_.
    if (isDir(path_ + "/Contents")) {
        infoPath_ = path_ + "/Contents/Info.plist";
        resources_ = path_ + "/Contents/Resources";
    } else {
        infoPath_ = path_ + "/Info.plist";
        resources_ = path_;
    }
    resourceNames_ = std::make_shared<ResourceNames>();
}

const Bundle::Info& Bundle::info() const {
    // info_ is a pointer, so this const method can fill what it points to, and copies of a bundle
    // share one reading. The values must not change after this call, since callers hold references
    // and pointers into them.
    std::call_once(info_->read, [this] {
        if (infoPath_.empty()) return;
        Error error;
        info_->values = dictionaryContentsOf(infoPath_, PlistLimits::outsideList(), &error);
        if (error.code != 0) info_->refusal = error.localizedDescription;
    });
    return *info_;
}

std::shared_ptr<const Bundle> Bundle::bundleWithURL(const URL& url) {
    if (!url.isFileURL()) return nullptr;
    return bundleWithPath(url.path());
}

std::shared_ptr<const Bundle> Bundle::bundleWithPath(const std::string& path) {
    if (path.empty() || !isDir(path)) return nullptr;
    return std::make_shared<const Bundle>(path);
}

std::shared_ptr<const Bundle> Bundle::mainBundle() {
    // The returned pointer is copied before the lock is released, so the caller's share is its own
    // and a later setMain() does not affect it.
    std::lock_guard<std::mutex> lock(mainMutex());
    return mainStorage();
}

const Bundle& Bundle::main() {
    // The pointer is read under the lock; the object outlives any replacement (setMain keeps
    // it), so the reference stays valid while another thread sets a new bundle.
    std::lock_guard<std::mutex> lock(mainMutex());
    return *mainStorage();
}

void Bundle::setMain(const std::string& bundlePath) {
    setMain(std::make_shared<const Bundle>(bundlePath));
}

void Bundle::setMain(std::shared_ptr<const Bundle> bundle) {
    std::lock_guard<std::mutex> lock(mainMutex());
    // main() hands out references: a replaced bundle is kept alive for the process.
    static std::vector<std::shared_ptr<const Bundle>> replaced;
    // The old pointer must be stored before the next line overwrites it; otherwise the last share
    // could go and leave references from main() dangling. The same mutex guards this list.
    replaced.push_back(mainStorage());
    mainStorage() = std::move(bundle);
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    // A value that is not a string, or an empty string, counts as no identifier.
    if (auto v = info().values.find("CFBundleIdentifier"))
        if (auto s = v->asString(); s && !s->empty()) return *s;
    return std::nullopt;
}

std::string Bundle::resourcePath() const {
    return resources_;
}

std::optional<URL> Bundle::privateFrameworksURL() const {
    if (path_.empty()) return std::nullopt;
    // For "/A.app" with a Contents folder, resources_ is "/A.app/Contents/Resources", which
    // differs from path_, so the result is "/A.app/Contents/Frameworks". In a flat folder the two
    // are equal.
    const bool packaged = resources_ != path_;
    return URL::fileURLWithPath(path_ + (packaged ? "/Contents/Frameworks" : "/Frameworks"), true);
}

std::optional<std::string> Bundle::pathForResource(const std::string& name,
                                                   const std::string& type) const {
    if (resources_.empty() || name.empty()) return std::nullopt;
    // An empty type adds no dot: name "logo.png" with type "" looks for "logo.png", as does "logo"
    // with "png".
    const std::string file = name + (type.empty() ? "" : "." + type);
    if (!mayHoldResource(file)) return std::nullopt;
    std::string p = resources_ + "/" + file;
    if (isRegular(p)) return p;
    return std::nullopt;
}

std::optional<std::string> Bundle::pathForImageResource(const std::string& name) const {
    // The order is the preference: with both logo.png and logo.pdf present, the png is returned.
    for (const char* ext : {"png", "icns", "tiff", "jpg", "jpeg", "pdf"})
        if (auto p = pathForResource(name, ext)) return p;
    return std::nullopt;
}

}  // namespace platform
