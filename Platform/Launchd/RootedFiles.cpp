/*
 * Opens folders and reads settings beneath the file-system root by walking their paths.
 * openDirectory asks the walk to follow root's links, while trustedSettings has each step checked
 * for owner and mode. Settings go from a check of the path text through the walk to a descriptor,
 * then to bytes and a dictionary, without looking the name up a second time.
 */
#include "Platform/Launchd/RootedFiles.h"

#include <cerrno>

#include "Platform/FileSystem/FileSystemRoot.h"

namespace platform::rooted {

Result<UniqueFd> openDirectory(const std::string& logicalPath, bool create) {
    WalkOptions options;
    options.createFolders = create;
    options.followRootLinks = true;
    return walkNoFollow(normalizePath(logicalPath.empty() ? "/" : logicalPath), options);
}

// Also false when the folder's status cannot be read.
bool ownedAndNotWritableByOthers(int dirFd, uid_t uid) {
    auto st = statOf(dirFd);
    return st && st->isFolder() && st->owner == uid && !st->writableByGroupOrOthers();
}

std::optional<PlistDict> trustedSettings(const std::string& path, std::string* why) {
    auto refuse = [&](const std::string& text) {
        if (why) *why = text + ": " + path;
        return std::nullopt;
    };
    // Refuses "/" itself, and a path such as "/etc/../x" because normalising changes it.
    if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string::npos ||
        normalizePath(path) != path)
        return refuse("the settings path is not an absolute normalised path");
    std::string reason;
    WalkOptions options;
    options.leaf = WalkOptions::Leaf::item;
    // Runs for the steps of the walk and leaves its finding in the captured `reason`, which the
    // error branch below reports.
    options.check = [&](const WalkStep& step, std::string*) {
        if (step.status.owner != 0 || step.status.writableByGroupOrOthers()) {
            reason = "not owned by root, or writable by group or others, on the way to";
            return false;
        }
        if (step.last && !step.root && !step.status.isRegular()) {
            reason = "not a regular file";
            return false;
        }
        return true;
    };
    auto at = walkNoFollow(path, options);
    if (!at) {
        if (at.errorNumber() == ENOENT) return PlistDict();  // no settings: the defaults hold
        // Opening a link with O_NOFOLLOW fails with ELOOP, which would otherwise be reported only
        // as unreachable.
        if (at.errorNumber() == ELOOP) reason = "a symbolic link is on the way";
        return refuse(reason.empty() ? "the settings file cannot be reached" : reason);
    }
    // The very file the walk checked, opened for reading through its descriptor.
    auto file = reopenForReading(at->get());
    if (!file) return refuse("the settings file cannot be opened");
    constexpr size_t kMaxSettings = 1 << 20;
    auto bytes = readAll(file->get(), kMaxSettings);
    if (!bytes) return refuse("the settings file cannot be read");
    auto value = parsePlist(*bytes);
    if (!value || !value->asDict()) return refuse("the settings file holds no dictionary");
    return *value->asDict();
}

}  // namespace platform::rooted
