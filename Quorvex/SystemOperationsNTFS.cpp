// The NTFS volume operations: remounting a partition read-write through the driver, copying a
// file onto it, and registering volumes in the mount table.

#include <algorithm>
#include <mutex>
#include <utility>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Text/Text.h"
#include "Quorvex/SystemOperations.h"

namespace quorvex {

namespace {

// The first integer of a request entry tells what its key stands for: -2 marks the device, -3 the
// mount point, and another number the file. Further integers in an entry are not read here.
constexpr std::int64_t kDeviceRole = -2;
constexpr const char* kNTFSDriverSetting = "NTFSDriver";

// Connections run in parallel: two registrations reading the same old table and each renaming
// its own new one over it would lose one's lines.
std::mutex& fstabMutex() {
    static std::mutex m;  // guards reads and rewrites of /etc/fstab
    return m;
}
constexpr std::int64_t kMountPointRole = -3;

// A request sorted by role. A role the request did not name stays empty, so a caller must test the
// parts it needs before using them.
struct Roles {
    std::string device;
    std::string mountPoint;
    std::string file;
    bool malformed = false;  // an entry without integers
};

// The map is walked in ascending key order, so of two entries with the same role the greater key
// wins. For example, "disk2s1": [-2], "/Volumes/Data": [-3] and "/tmp/a": [0] give the device
// "disk2s1", the mount point "/Volumes/Data" and the file "/tmp/a".
Roles readRoles(const OperationFolders& folder) {
    Roles roles;
    for (const auto& [key, numbers] : folder) {
        if (numbers.empty()) {
            // front() is undefined on an empty vector, so such an entry is passed over here; the
            // flag lets the callers refuse the whole request.
            roles.malformed = true;
            continue;
        }
        if (numbers.front() == kDeviceRole)
            roles.device = key;
        else if (numbers.front() == kMountPointRole)
            roles.mountPoint = key;
        else
            roles.file = key;
    }
    return roles;
}

std::string ntfsLastComponent(const std::string& path) {
    return std::string(platform::lastComponent(path));
}

// Accepts a single path component that can be appended to "/dev/" or "/Volumes/" without leaving
// that folder. A NUL is refused because a C call would cut the path short there.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// An existing folder (not a link) directly under "/Volumes/" on which an NTFS file system is
// mounted. Gives the mount and the volume name.
std::optional<platform::MountedVolume> ntfsVolumeAt(const std::string& key, std::string* name,
                                                    std::string* why) {
    std::string path = key;
    // "/Volumes/Data/" names the same folder as "/Volumes/Data", so one trailing slash is allowed;
    // the size test keeps "/" itself whole.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    // A path that normalizePath would change is refused, not rewritten.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos ||
        platform::normalizePath(path) != path) {
        *why = "not a volume path: " + key;
        return std::nullopt;
    }
    std::string leaf = ntfsLastComponent(path);
    // Rebuilding the path from its last component shows that it lies exactly one level down:
    // "/Volumes/a/b" has the leaf "b", and "/Volumes/b" is a different path.
    if (path != "/Volumes/" + leaf || !plainName(leaf)) {
        *why = "not a volume under /Volumes: " + key;
        return std::nullopt;
    }
    auto attributes = platform::FileManager::defaultManager()->attributesOfItem(path);
    if (!attributes || attributes->type != platform::FileType::directory) {
        *why = "no volume folder at " + key;
        return std::nullopt;
    }
    // The folder can exist with nothing mounted on it, so the mount and its file system type are
    // checked as well.
    auto mount = platform::mountedVolumeAt(path);
    if (!mount || !platform::isNTFSFileSystemType(mount->fileSystemType)) {
        *why = "no NTFS volume is mounted at " + key;
        return std::nullopt;
    }
    if (name) *name = leaf;
    return mount;
}

}  // namespace

// --- fstab helpers -------------------------------------------------------------------------

std::optional<std::string> fstabEscapedName(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::string out;
    // As unsigned char, bytes from 0x80 up do not compare below 0x20, so the bytes of a UTF-8 name
    // outside ASCII pass through unchanged.
    for (unsigned char c : name) {
        // A line break would end the entry and let the rest of the name start another one in the
        // table.
        if (c == '\0' || c == '\n' || c == '\r') return std::nullopt;
        if (c == '\\' || c == ' ' || c < 0x20 || c == 0x7f) {
            // Three octal digits, highest first. A space is 0x20, which gives 0, 4 and 0, so "My
            // Disk" becomes "My\040Disk"; 0x7f becomes "\177".
            static const char digits[] = "01234567";
            out += '\\';
            out += digits[(c >> 6) & 7];
            out += digits[(c >> 3) & 7];
            out += digits[c & 7];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Compares fields as they are written, without decoding escapes, so the caller must pass an
// escaped field. The lengths must agree too: "LABEL=Data" does not match a line that starts with
// "LABEL=Data2".
bool fstabHasFirstField(const std::string& text, const std::string& field) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // On a blank line this search stops at the newline itself, so pos equals end and the line
        // is skipped.
        size_t pos = text.find_first_not_of(" \t", start);
        if (pos != std::string::npos && pos < end && text[pos] != '#') {
            size_t stop = text.find_first_of(" \t", pos);
            // When the field runs to the end of its line, the next blank belongs to a later line
            // or does not exist; the field then ends with the line.
            if (stop == std::string::npos || stop > end) stop = end;
            if (text.compare(pos, stop - pos, field) == 0 && stop - pos == field.size())
                return true;
        }
        start = end + 1;
    }
    return false;
}

// --- addFileToNTFS -----------------------------------------------------------------------

void SystemOperations::addFileToNTFS(const OperationFolders& folder, const ClientContext& client,
                                     const OperationReply& reply, std::int64_t moduleIndex) {
    // This operation answers nothing: the client learns the outcome from the volume itself.
    (void)client;
    (void)reply;
    (void)moduleIndex;
    auto fm = platform::FileManager::defaultManager();
    const std::string& target = settings_.ntfsMountPoint;
    auto targetAttributes = fm->attributesOfItem(target);
    if (!targetAttributes) {
        if (!fm->createDirectory(target, false)) return;
    } else if (targetAttributes->type != platform::FileType::directory) {
        log("Error " + target + " is not a folder");
        return;
    }

    Roles roles = readRoles(folder);
    // The request must name a file as well, though only the device and the mount point are used
    // below.
    if (roles.malformed || roles.device.empty() || roles.mountPoint.empty() || roles.file.empty())
        return;
    // Only the last component of the requested mount point counts; it is put back under
    // "/Volumes/" before the volume is looked up.
    std::string volumeName = ntfsLastComponent(roles.mountPoint);
    if (!plainName(roles.device) || !plainName(volumeName)) return;
    std::string device = "/dev/" + roles.device;

    // Nothing is unmounted unless the volume is the named NTFS partition and the driver can
    // be started, or the volume would stay unmounted.
    std::string why;
    auto volume = ntfsVolumeAt("/Volumes/" + volumeName, nullptr, &why);
    if (!volume) {
        log("Error " + why);
        return;
    }
    // Without this test a request could pair a volume with another partition, and one would be
    // unmounted while the driver was given the other.
    if (volume->device != device) {
        log("Error " + device + " is not the device mounted at " + volume->mountPoint);
        return;
    }
    // A driver in the settings wins, and the settings file is read only when there is none. A
    // missing file or a missing key leaves the path empty, which the check further down ends.
    std::string driver = settings_.ntfsDriver;
    if (driver.empty()) {
        auto stored = trustedSettings(settings_.settingsFile, &why);
        if (!stored) {
            log("Error " + why);
            return;
        }
        if (const platform::PlistValue* named = stored->find(kNTFSDriverSetting)) {
            if (!named->asString()) {
                log("Error \"" + std::string(kNTFSDriverSetting) + "\" is not a path in " +
                    settings_.settingsFile);
                return;
            }
            driver = *named->asString();
        }
    }
    if (driver.empty()) {
        log("Error no ntfs-3g driver is configured");
        return;
    }
    // Both sources of the path pass through this check, and it must stay ahead of the unmount.
    if (!isTrustedTool(driver, &why)) {
        log("Error " + why);
        return;
    }

    // The unmount goes first because the driver takes over the same partition, mounting it at the
    // configured mount point, not at its old place.
    if (auto disk = diskArbitration().diskForVolumePath(volume->mountPoint))
        diskArbitration().unmount(*disk);
    if (!startInBackground(driver, {device, target, "-olocal", "-oallow_other"}, &why))
        log("Error " + why);
}

// --- moveFileToNTFS ----------------------------------------------------------------------

void SystemOperations::moveFileToNTFS(const OperationFolders& folder, const ClientContext& client,
                                      const OperationReply& reply, std::int64_t moduleIndex) {
    // Both outcomes have the same shape, one key over an empty array; only the key and the flag
    // differ. Each path below answers once and then returns.
    auto answer = [&](bool ok, const char* key) {
        platform::PlistDict map;
        map.set(key, platform::PlistArray{});
        reply(makeOperationReply(ok, std::move(map), moduleIndex));
    };
    Roles roles = readRoles(folder);
    // rsync runs as root: the file must be one the client could read itself.
    if (roles.malformed || roles.file.empty() || roles.file.front() != '/' ||
        !clientMayReadFile(roles.file, client))
        return answer(false, "False");
    // Without the folder rsync would write the file as "/Volumes/NTFS" itself.
    auto target =
        platform::FileManager::defaultManager()->attributesOfItem(settings_.ntfsMountPoint);
    if (!target || target->type != platform::FileType::directory) return answer(false, "False");
    platform::ProcessResult r = platform::runProcess(
        settings_.rsync, {"-v", "--progress", roles.file, settings_.ntfsMountPoint},
        settings_.toolDeadline);
    if (r && r->timedOut) log(platform::toolTimedOutText(settings_.rsync, settings_.toolDeadline));
    // Only exit status 0 counts as success; an empty result or another status falls through to the
    // failure reply.
    if (r && r->status == 0) return answer(true, "Finish");
    answer(false, "False");
}

// --- handleUSB ---------------------------------------------------------------------------

void SystemOperations::handleUSB(const OperationFolders& folder, std::int64_t moduleIndex) {
    (void)moduleIndex;
    struct Volume {
        std::string path;
        std::string label;
    };
    std::vector<Volume> volumes;
    for (const auto& entry : folder) {  // ascending key order
        std::string name, why;
        if (!ntfsVolumeAt(entry.first, &name, &why)) {
            log("Error " + why);
            continue;
        }
        auto escaped = fstabEscapedName(name);
        if (!escaped) {
            log("Error the volume name cannot be written to the mount table");
            continue;
        }
        std::string path = entry.first;
        // "/Volumes/Data" and "/Volumes/Data/" are two keys of the map but one volume; without the
        // trim it would be listed and remounted twice.
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        bool seen = false;
        for (const auto& v : volumes) seen = seen || v.path == path;
        if (!seen) volumes.push_back({path, "LABEL=" + *escaped});
    }
    if (volumes.empty()) return;

    auto fm = platform::FileManager::defaultManager();
    const std::string& fstab = settings_.fstab;
    // Held from the read to the rename, so that the text extended below is still the current table
    // when it is replaced.
    std::unique_lock<std::mutex> lock(fstabMutex());
    std::string text;
    // A missing table counts as empty. One that exists but cannot be read, or is not UTF-8, ends
    // the operation, since a table rebuilt without its text would lose the existing lines.
    if (fm->attributesOfItem(fstab)) {
        auto read = fm->contents(fstab);
        if (!read || !platform::text::isValidUTF8(*read)) return;
        text = std::move(*read);
    }
    std::string added;
    std::vector<std::string> addedLabels;
    for (const auto& v : volumes) {
        // A volume that already has a line keeps it with whatever options it holds, but is still
        // remounted below.
        if (fstabHasFirstField(text, v.label)) continue;
        if (std::find(addedLabels.begin(), addedLabels.end(), v.label) != addedLabels.end())
            continue;
        addedLabels.push_back(v.label);
        added += v.label + " none ntfs rw,auto,nobrowse\n";
    }
    if (!added.empty()) {
        std::string updated = text;
        // Without this newline the first added entry would be glued to an unfinished last line.
        if (!updated.empty() && updated.back() != '\n') updated += '\n';
        updated += added;
        // Written beside the old table and renamed over it, folders opened without following
        // links, as root writes there.
        platform::ReplaceOptions options;
        options.mode = 0644;
        if (!platform::replaceFile(fstab, updated, options)) {
            log("helptoolFailSuccess");
            return;
        }
        log("helptoolWriteSuccess");
    }
    // The remounts do not touch the table and may take a while, so other connections need not wait
    // for them.
    lock.unlock();

    for (const auto& v : volumes) {
        auto disk = diskArbitration().diskForVolumePath(v.path);
        if (!disk) continue;
        // The table is consulted when a volume is mounted, so a mounted volume has to go through a
        // fresh mount for its new line to count.
        diskArbitration().unmount(*disk);
        diskArbitration().mount(*disk);
        std::string why;
        if (!startInBackground(settings_.xattr, {"-c", "-r", v.path, "*.*"}, &why))
            log("Error " + why);
    }
}

}  // namespace quorvex
