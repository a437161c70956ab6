/*
 * Turns a file URL and a list of keys into a set of optional values, all drawn from a single
 * status of the item. URL::resourceValues takes that status from the URL's cache or from
 * lstatHost, and makeResourceValues then fills in the values asked for. Names, icons and type
 * descriptions depend on the name's extension and on whether the item is a package. The package
 * list and the icon provider are process-wide settings behind one reader-writer lock, so a change
 * to them affects later calls on every thread.
 */
#include "Platform/Foundation/ResourceValues.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "Platform/Base/PathParts.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/DeepPath.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/MountIdentity.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Text/Text.h"

namespace platform {
namespace {

// Entries must be lower case: equalsLowered folds only the text it is given, not the list entry.
const std::vector<std::string>& defaultPackageExtensions() {
    static const std::vector<std::string> list = {
        "app",        "bundle", "framework", "plugin",       "kext",      "photoslibrary",
        "pkg",        "mpkg",   "rtfd",      "xcarchive",    "prefpane",  "qlgenerator",
        "mdimporter", "saver",  "wdgt",      "photolibrary", "aplibrary", "migratedphotolibrary",
        "xpc",        "appex",  "docset",    "playground",   "key",       "numbers",
        "pages",      "band",   "lpdf",
    };
    return list;
}

// Folds ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = asciiLower(c);
    return out;
}

// `lower` must already be in lower case: "APP" matches "app", but nothing can match "App".
bool equalsLowered(std::string_view text, const std::string& lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (asciiLower(text[i]) != lower[i]) return false;
    return true;
}

// `m` guards both other members: shared to read them, exclusive to replace them.
struct Settings {
    std::shared_mutex m;
    std::vector<std::string> packages = defaultPackageExtensions();
    IconProvider iconProvider;
};
// Built on first use, so it is ready even when called while other static objects are being
// initialized.
Settings& settings() {
    static Settings s;
    return s;
}

std::string_view resourceExtensionOf(std::string_view name) {
    return pathExtension(name);
}

std::optional<Image> defaultIcon(const URL& url, bool isDirectory, bool isPackage) {
    static const Image folder = Image::withName("NSFolder");
    static const Image application = Image::withName("NSApplicationIcon");
    static const Image document = Image::withName("NSDocument");
    // Both tests are needed: once "app" is taken out of the package list, a folder Foo.app gets
    // the folder icon.
    if (isDirectory && isPackage &&
        equalsLowered(resourceExtensionOf(url.lastPathComponent()), "app"))
        return application;
    if (isDirectory) return folder;
    return document;
}

std::optional<Image> iconFor(const URL& url, bool isDirectory, bool isPackage) {
    IconProvider provider;
    {
        // The provider is copied under the lock and called after it is released, so it may itself
        // call setIconProvider or isPackageExtension without deadlock. A provider just replaced
        // can therefore still be running in another thread.
        std::shared_lock lock(settings().m);
        provider = settings().iconProvider;
    }
    return provider ? provider(url, isDirectory, isPackage)
                    : defaultIcon(url, isDirectory, isPackage);
}

// An application package is shown by its display name, else without its ".app"; a name that
// is not UTF-8 is shown, not kept: the path holds its bytes.
std::string localizedNameOf(const URL& url, const std::string& name, bool package) {
    std::string shown = name;
    if (package && equalsLowered(resourceExtensionOf(name), "app")) {
        PlistDict info =
            dictionaryContentsOf(url.path() + "/Contents/Info.plist", PlistLimits::outsideList());
        // A display name that is empty or not a string is passed over in favour of the file name.
        if (auto v = info.find("CFBundleDisplayName"))
            if (auto s = v->asString(); s && !s->empty()) return *s;
        // 4 is the length of ".app", whatever its case: "Notes.APP" has 9 bytes and is cut to the
        // 5 of "Notes".
        shown.resize(shown.size() - 4);
    }
    return text::isValidUTF8(shown) ? shown : text::decodeUTF8Lossy(shown);
}

}  // namespace

// 1 s and 500000000 ns give 1.5. A double cannot hold single nanoseconds at present-day times, so
// two close file times may become equal Dates.
Date dateOf(const FileTime& time) {
    return Date(static_cast<double>(time.seconds) + static_cast<double>(time.nanoseconds) / 1e9);
}

Result<FileStatus> lstatHost(const std::string& hostPath) {
    // A NUL inside the path would end it early in a system call, and another item would be looked
    // at.
    if (hostPath.empty() || hostPath.find('\0') != std::string::npos)
        return systemError(ENOENT, "cannot look at", hostPath);
    const PathAnchor anchor(hostPath);
    if (!anchor.ok()) return systemError(anchor.error(), "cannot look at", hostPath);
    // AT_NO_AUTOMOUNT keeps a mere look from mounting something at an automount point.
    return statxAt(anchor.fd(), anchor.name(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
}

bool isPackageExtension(std::string_view extension) {
    // A name without an extension is never a package, even if the list was set to hold an empty
    // string.
    if (extension.empty()) return false;
    // Held for the whole loop, since setPackageExtensions may replace the vector being walked.
    std::shared_lock lock(settings().m);
    for (const auto& p : settings().packages)
        if (equalsLowered(extension, p)) return true;
    return false;
}

void setPackageExtensions(const std::vector<std::string>& extensions) {
    std::vector<std::string> list;
    // Lowered here because isPackageExtension folds only its argument. Entries carry no dot:
    // ".app" would never equal "app".
    for (const auto& e : extensions) list.push_back(lowered(e));
    // Taken only once the new list is complete, so readers wait just for the move.
    std::unique_lock lock(settings().m);
    settings().packages = std::move(list);
}

void resetPackageExtensions() {
    std::unique_lock lock(settings().m);
    settings().packages = defaultPackageExtensions();
}

void setIconProvider(IconProvider provider) {
    std::unique_lock lock(settings().m);
    settings().iconProvider = std::move(provider);
}

std::string localizedTypeDescriptionFor(std::string_view name, bool isDirectory, bool isPackage,
                                        bool isSymbolicLink) {
    struct Entry {
        const char* ext;
        const char* text;
    };
    static const Entry packages[] = {
        {"app", "Application"},
        {"bundle", "Bundle"},
        {"framework", "Framework"},
        {"plugin", "Plug-in"},
        {"kext", "Kernel Extension"},
        {"photoslibrary", "Photos Library"},
        {"pkg", "Installer package"},
        {"mpkg", "Installer package"},
        {"rtfd", "RTF with attachments"},
        {"xcarchive", "Xcode Archive"},
        {"prefpane", "System Preferences pane"},
        {"key", "Keynote Presentation"},
        {"numbers", "Numbers Spreadsheet"},
        {"pages", "Pages Document"},
    };
    // "pkg" stands in both tables because an installer package may be a folder or a single file,
    // and a file never reaches the table above.
    static const Entry files[] = {
        {"png", "PNG image"},
        {"jpg", "JPEG image"},
        {"jpeg", "JPEG image"},
        {"gif", "GIF image"},
        {"heic", "HEIF image"},
        {"tif", "TIFF image"},
        {"tiff", "TIFF image"},
        {"bmp", "Windows BMP image"},
        {"txt", "Plain Text Document"},
        {"text", "Plain Text Document"},
        {"rtf", "Rich Text Document"},
        {"pdf", "PDF document"},
        {"html", "HTML text"},
        {"htm", "HTML text"},
        {"json", "JSON"},
        {"xml", "XML text"},
        {"plist", "Property List"},
        {"log", "Log File"},
        {"zip", "ZIP archive"},
        {"gz", "gzip compressed archive"},
        {"tar", "tar archive"},
        {"dmg", "Disk Image"},
        {"mp4", "MPEG-4 movie"},
        {"m4v", "MPEG-4 movie"},
        {"mov", "QuickTime movie"},
        {"mp3", "MP3 audio"},
        {"m4a", "Apple MPEG-4 audio"},
        {"wav", "Waveform audio"},
        {"db", "Database"},
        {"sqlite", "Database"},
        {"pkg", "Installer package"},
    };
    // Tested before the extension, so a link named photo.png is an "Alias" and not a "PNG image".
    if (isSymbolicLink) return "Alias";
    std::string_view ext = resourceExtensionOf(name);
    if (isDirectory) {
        if (!isPackage) return "Folder";
        for (const auto& e : packages)
            if (equalsLowered(ext, e.ext)) return e.text;
        // Reached by packages with no text of their own, such as "saver" or "xpc", and by
        // extensions added through setPackageExtensions.
        return "Package";
    }
    for (const auto& e : files)
        if (equalsLowered(ext, e.ext)) return e.text;
    return "Document";
}

URLResourceValues makeResourceValues(const URL& url, const FileStatus& facts,
                                     const std::vector<URLResourceKey>& keys) {
    URLResourceValues v;
    const bool dir = facts.isFolder();
    const bool reg = facts.isRegular();
    const bool link = facts.isLink();
    std::optional<std::string> name;
    auto lastComponent = [&]() -> const std::string& {
        if (!name) name = url.lastPathComponent();
        return *name;
    };
    // Worked out at most once per call, so all values returned agree on it even if the package
    // list changes meanwhile.
    std::optional<bool> package;
    auto isPackage = [&]() {
        // `dir` comes first: a regular file named x.pkg is not a package, and the list is not
        // searched for it.
        if (!package) package = dir && isPackageExtension(resourceExtensionOf(lastComponent()));
        return *package;
    };
    // The order of keys does not matter, and a repeated key just sets the same member again.
    for (URLResourceKey key : keys) {
        switch (key) {
            case URLResourceKey::fileSize:
                // For a folder the size stays absent, not 0.
                if (reg || link) v.fileSize = facts.size;
                break;
            case URLResourceKey::isDirectory:
                v.isDirectory = dir;
                break;
            case URLResourceKey::isRegularFile:
                v.isRegularFile = reg;
                break;
            case URLResourceKey::isSymbolicLink:
                v.isSymbolicLink = link;
                break;
            case URLResourceKey::isPackage:
                v.isPackage = isPackage();
                break;
            case URLResourceKey::isHidden:
                // front() on an empty string is undefined, so the empty name is ruled out first.
                v.isHidden = !lastComponent().empty() && lastComponent().front() == '.';
                break;
            case URLResourceKey::path:
                v.path = url.path();
                break;
            case URLResourceKey::localizedName:
                v.localizedName = localizedNameOf(url, lastComponent(), dir && isPackage());
                break;
            case URLResourceKey::effectiveIcon:
                v.effectiveIcon = iconFor(url, dir, isPackage());
                break;
            case URLResourceKey::creationDate:
                if (facts.hasBirthTime) v.creationDate = dateOf(facts.born);
                break;
            case URLResourceKey::contentModificationDate:
                v.contentModificationDate = dateOf(facts.modified);
                break;
            case URLResourceKey::localizedTypeDescription:
                v.localizedTypeDescription =
                    localizedTypeDescriptionFor(lastComponent(), dir, isPackage(), link);
                break;
        }
    }
    return v;
}

std::optional<URLResourceValues> URL::resourceValues(
    const std::vector<URLResourceKey>& keys) const {
    if (!isFileURL()) return std::nullopt;
    // Cached facts are used without a new look at the disk, so they may be older than the item's
    // present state.
    if (cache_) return makeResourceValues(*this, *cache_->cache, keys);
    std::string logical = path();
    if (logical.empty()) return std::nullopt;
    // Only the lookup uses the host path; the values are built from the URL and so keep its
    // logical path.
    auto facts = lstatHost(toHostPath(logical));
    // The error number is dropped here: a missing item and one that may not be looked at both give
    // nullopt.
    if (!facts) return std::nullopt;
    return makeResourceValues(*this, *facts, keys);
}

}  // namespace platform
