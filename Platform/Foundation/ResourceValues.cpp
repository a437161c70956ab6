#include "Platform/Foundation/ResourceValues.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "Platform/Foundation/DeepPath.h"
#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/MountIdentity.h"
#include "Platform/Foundation/NoFollow.h"
#include "Platform/Foundation/PathParts.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/Text.h"

namespace platform {
namespace {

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

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = asciiLower(c);
    return out;
}

bool equalsLowered(std::string_view text, const std::string& lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (asciiLower(text[i]) != lower[i]) return false;
    return true;
}

struct Settings {
    std::shared_mutex m;
    std::vector<std::string> packages = defaultPackageExtensions();
    IconProvider iconProvider;
};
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
    if (isDirectory && isPackage &&
        equalsLowered(resourceExtensionOf(url.lastPathComponent()), "app"))
        return application;
    if (isDirectory) return folder;
    return document;
}

std::optional<Image> iconFor(const URL& url, bool isDirectory, bool isPackage) {
    IconProvider provider;
    {
        std::shared_lock lock(settings().m);
        provider = settings().iconProvider;
    }
    return provider ? provider(url, isDirectory, isPackage)
                    : defaultIcon(url, isDirectory, isPackage);
}

Date dateOf(Int64 seconds, Int64 nanoseconds) {
    return Date(static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9);
}

// An application package is shown by its display name, else without its ".app"; a name that
// is not UTF-8 is shown, not kept: the path holds its bytes.
std::string localizedNameOf(const URL& url, const std::string& name, bool package) {
    std::string shown = name;
    if (package && equalsLowered(resourceExtensionOf(name), "app")) {
        PlistDict info =
            dictionaryContentsOf(url.path() + "/Contents/Info.plist", PlistLimits::outsideList());
        if (auto v = info.find("CFBundleDisplayName"))
            if (auto s = v->asString(); s && !s->empty()) return *s;
        shown.resize(shown.size() - 4);
    }
    return text::isValidUTF8(shown) ? shown : text::decodeUTF8Lossy(shown);
}

std::atomic<bool> statxMissing{false};

ResourceCache fromStat(const struct stat& st) {
    ResourceCache c;
    c.mode = st.st_mode;
    c.size = st.st_size;
    c.uid = st.st_uid;
    c.gid = st.st_gid;
    c.device = st.st_dev;
    c.inode = st.st_ino;
    c.linkCount = st.st_nlink;
    c.mtimeSeconds = st.st_mtim.tv_sec;
    c.mtimeNanoseconds = st.st_mtim.tv_nsec;
    c.ctimeSeconds = st.st_ctim.tv_sec;
    c.ctimeNanoseconds = st.st_ctim.tv_nsec;
    return c;
}

}  // namespace

std::optional<ResourceCache> ResourceCache::lstatAt(int dirfd, const char* name) {
    if (!statxMissing.load(std::memory_order_relaxed)) {
        struct statx sx;
        if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                    STATX_BASIC_STATS | STATX_BTIME | kStatxMountId, &sx) == 0) {
            ResourceCache c;
            c.mode = sx.stx_mode;
            c.size = static_cast<Int64>(sx.stx_size);
            c.uid = sx.stx_uid;
            c.gid = sx.stx_gid;
            c.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
            c.inode = sx.stx_ino;
            c.linkCount = sx.stx_nlink;
            c.mtimeSeconds = sx.stx_mtime.tv_sec;
            c.mtimeNanoseconds = sx.stx_mtime.tv_nsec;
            c.ctimeSeconds = sx.stx_ctime.tv_sec;
            c.ctimeNanoseconds = sx.stx_ctime.tv_nsec;
            c.mountId = mountIdIn(sx);
            if (sx.stx_mask & STATX_BTIME) {
                c.hasBirthTime = true;
                c.birthSeconds = sx.stx_btime.tv_sec;
                c.birthNanoseconds = sx.stx_btime.tv_nsec;
            }
            return c;
        }
        // Kernels or sandboxes without statx: fall back for good.
        if (errno != ENOSYS && errno != EPERM) return std::nullopt;
        statxMissing.store(true, std::memory_order_relaxed);
    }
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return fromStat(st);
}

std::optional<ResourceCache> ResourceCache::lstatHost(const std::string& hostPath) {
    if (hostPath.empty() || hostPath.find('\0') != std::string::npos) {
        errno = ENOENT;
        return std::nullopt;
    }
    const PathAnchor anchor(hostPath);
    if (!anchor.ok()) return std::nullopt;
    return lstatAt(anchor.fd(), anchor.name());
}

bool isPackageExtension(std::string_view extension) {
    if (extension.empty()) return false;
    std::shared_lock lock(settings().m);
    for (const auto& p : settings().packages)
        if (equalsLowered(extension, p)) return true;
    return false;
}

void setPackageExtensions(const std::vector<std::string>& extensions) {
    std::vector<std::string> list;
    for (const auto& e : extensions) list.push_back(lowered(e));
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
    if (isSymbolicLink) return "Alias";
    std::string_view ext = resourceExtensionOf(name);
    if (isDirectory) {
        if (!isPackage) return "Folder";
        for (const auto& e : packages)
            if (equalsLowered(ext, e.ext)) return e.text;
        return "Package";
    }
    for (const auto& e : files)
        if (equalsLowered(ext, e.ext)) return e.text;
    return "Document";
}

FileStatus fileStatusOf(const ResourceCache& facts) {
    FileStatus s;
    s.type = FileStatus::typeOf(facts.mode);
    s.permissions = facts.mode & 07777;
    s.owner = facts.uid;
    s.group = facts.gid;
    s.device = facts.device;
    s.inode = facts.inode;
    s.size = facts.size;
    s.links = facts.linkCount;
    s.modifiedNanos = facts.mtimeSeconds * 1000000000 + facts.mtimeNanoseconds;
    s.changedNanos = facts.ctimeSeconds * 1000000000 + facts.ctimeNanoseconds;
    s.mountId = facts.mountId;
    return s;
}

URLResourceValues makeResourceValues(const URL& url, const ResourceCache& facts,
                                     const std::vector<URLResourceKey>& keys) {
    URLResourceValues v;
    const bool dir = S_ISDIR(facts.mode);
    const bool reg = S_ISREG(facts.mode);
    const bool link = S_ISLNK(facts.mode);
    std::optional<std::string> name;
    auto lastComponent = [&]() -> const std::string& {
        if (!name) name = url.lastPathComponent();
        return *name;
    };
    std::optional<bool> package;
    auto isPackage = [&]() {
        if (!package) package = dir && isPackageExtension(resourceExtensionOf(lastComponent()));
        return *package;
    };
    for (URLResourceKey key : keys) {
        switch (key) {
            case URLResourceKey::fileSize:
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
                if (facts.hasBirthTime)
                    v.creationDate = dateOf(facts.birthSeconds, facts.birthNanoseconds);
                break;
            case URLResourceKey::contentModificationDate:
                v.contentModificationDate = dateOf(facts.mtimeSeconds, facts.mtimeNanoseconds);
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
    if (cache_) return makeResourceValues(*this, *cache_->cache, keys);
    std::string logical = path();
    if (logical.empty()) return std::nullopt;
    auto facts = ResourceCache::lstatHost(toHostPath(logical));
    if (!facts) return std::nullopt;
    return makeResourceValues(*this, *facts, keys);
}

}  // namespace platform
