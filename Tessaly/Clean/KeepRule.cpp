#include "Tessaly/Clean/KeepRule.h"

#include <algorithm>
#include <any>

#include "Platform/Base/PathParts.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/Imaging/ImageDecoder.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Tree/SimilarNode.h"
#include "Tessaly/Units/FileHashUnit.h"

namespace tessaly::keep_rule {

namespace {

bool leaves(const Members& leaving, const std::shared_ptr<FileInformation>& member) {
    return std::find(leaving.begin(), leaving.end(), member) != leaving.end();
}

// Still the item the scan recorded (a member without a record only has to be there).
bool stillAsScanned(const FileInformation& member) {
    auto now = platform::scanRecordAt(member.url.path());
    return now && platform::stillScanned(member.scanRecord, *now);
}

std::size_t components(const std::string& path) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++count;
    return count;
}

// The name a reason shows: the item's last component, in quotes (the root shows as "/").
std::string quotedName(const FileInformation& entry) {
    const std::string path = entry.url.path();
    const std::string_view trimmed = platform::withoutTrailingSlash(path);
    const std::string_view name = trimmed == "/" ? trimmed : platform::lastComponent(trimmed);
    return "\u201c" + std::string(name) + "\u201d";
}

const duplicate_detail::GroupDigest* groupDigestOf(const FileInformation& group) {
    return std::any_cast<duplicate_detail::GroupDigest>(&group.attachInformation);
}

}  // namespace

const std::shared_ptr<const platform::FolderListing>* folderListingOf(const FileInformation& member) {
    return std::any_cast<std::shared_ptr<const platform::FolderListing>>(&member.attachInformation);
}

std::shared_ptr<FileInformation> keptMember(const FileInformation& group) {
    return bestCopy(group.childrens);
}

std::shared_ptr<FileInformation> bestCopy(const Members& members) {
    std::shared_ptr<FileInformation> first;
    for (const auto& member : members)
        if (member) {
            first = member;
            break;
        }
    if (!first) return nullptr;
    if (!std::any_cast<SimilarNodePtr>(&first->attachInformation)) {
        // Duplicates: the copy nearest the top of its tree, not the one in "Old/" or "Backup/".
        std::shared_ptr<FileInformation> best;
        std::size_t bestDepth = 0;
        for (const auto& member : members) {
            if (!member) continue;
            const std::size_t depth = components(member->url.path());
            if (!best || depth < bestDepth ||
                (depth == bestDepth && member->url.path() < best->url.path()))
                best = member, bestDepth = depth;
        }
        return best;
    }
    // Similar pictures: the original rather than a reduced copy or a thumbnail.
    std::shared_ptr<FileInformation> best;
    std::uint64_t bestPixels = 0;
    for (const auto& member : members) {
        if (!member) continue;
        const std::uint64_t pixels = platform::imagePixelCount(member->url.path());
        const bool better =
            !best || pixels > bestPixels ||
            (pixels == bestPixels &&
             (member->size > best->size ||
              (member->size == best->size && member->url.path() < best->url.path())));
        if (better) best = member, bestPixels = pixels;
    }
    return best;
}

std::shared_ptr<FileInformation> firstInPathOrder(const Members& members) {
    std::shared_ptr<FileInformation> first;
    for (const auto& member : members)
        if (member && (!first || member->url.path() < first->url.path())) first = member;
    return first;
}

void tickAllButKept(CategoryInformation& groups) {
    bool anyTicked = false;
    for (const auto& group : groups.childrens) {
        if (!group) continue;
        setAll(*group, CheckState::checked);
        auto kept = keptMember(*group);
        if (kept) setAll(*kept, CheckState::unchecked);
        const bool ticked =
            std::any_of(group->childrens.begin(), group->childrens.end(),
                        [](const auto& m) { return m && checkState(*m) == CheckState::checked; });
        setCheckState(*group, ticked ? CheckState::mixed : CheckState::unchecked);
        anyTicked = anyTicked || ticked;
    }
    setCheckState(groups, anyTicked ? CheckState::mixed : CheckState::unchecked);
}

std::optional<std::string> noKeptCopy(const FileInformation& group, const Members& leaving,
                                      CleanServiceType type) {
    const auto* recorded = type == CleanServiceType::Duplicate ? groupDigestOf(group) : nullptr;
    const FileHashUnit::StopTest never = [] { return false; };
    for (const auto& member : group.childrens) {
        if (!member || leaves(leaving, member)) continue;
        const std::string path = member->url.path();
        auto now = platform::scanRecordAt(path);
        if (!now) continue;  // gone
        const bool asScanned = platform::stillScanned(member->scanRecord, *now);
        // Similar pictures have no content in common to compare: the copy kept must be the
        // picture the user saw. So must a duplicate of a tree made by hand.
        if (!recorded) {
            if (asScanned) return std::nullopt;
            continue;
        }
        // A file still as it was when its digest was read holds that digest; a folder's
        // record says nothing of its content.
        if (!recorded->folder && member->scanRecord.recorded && asScanned) return std::nullopt;
        // Read again: a copy that changed since the scan is no copy.
        const std::string content =
            recorded->folder ? duplicate_detail::readFolder(member->url, never).digest
                             : FileHashUnit::shard().digestFile(path, -1, never).md5.value_or("");
        if (!content.empty() && content == recorded->md5) return std::nullopt;
    }
    return std::string("not removed: no other copy of its group is left as the scan saw it");
}

std::optional<std::string> changedCopy(const FileInformation& group, const FileInformation& member,
                                       CleanServiceType type) {
    if (type != CleanServiceType::Duplicate) return std::nullopt;
    const auto* recorded = groupDigestOf(group);
    if (!recorded || !recorded->folder) return std::nullopt;
    // What goes with a folder is everything in it now: a file saved into it or edited since
    // the scan makes it another folder than the twin the user saw.
    const FileHashUnit::StopTest never = [] { return false; };
    const std::string content = duplicate_detail::readFolder(member.url, never).digest;
    // Entry by entry too: a link or an empty folder laid into it is no content, yet it would go.
    bool listed = true;
    if (const auto* listing = folderListingOf(member)) {
        auto now = platform::listFolderTree(member.url.path());
        listed = now && platform::stillListed(**listing, *now);
    }
    if (!content.empty() && content == recorded->md5 && listed && stillAsScanned(member))
        return std::nullopt;
    return quotedName(member) + " changed since the scan";
}

std::optional<std::string> neverRemoved(const FileInformation& entry) {
    const std::string itemPath = entry.url.path();
    const std::string path = platform::text::lowercased(platform::withoutTrailingSlash(itemPath));
    if (path.empty() || path == "/") return quotedName(entry) + " is the start-up disk";
    if (path == "/users") return quotedName(entry) + " holds the home folders";
    const std::string homePath = platform::NSHomeDirectory();
    const std::string home = platform::text::lowercased(platform::withoutTrailingSlash(homePath));
    const bool inUsers = path.rfind("/users/", 0) == 0 && path.find('/', 7) == std::string::npos;
    if (path == home || (inUsers && entry.url.hasDirectoryPath()))
        return quotedName(entry) + " is a home folder";
    // A home kept elsewhere (root's) goes with none of the folders above it either.
    if (home.size() > path.size() && home.rfind(path + "/", 0) == 0)
        return quotedName(entry) + " holds a home folder";
    return std::nullopt;
}

}  // namespace tessaly::keep_rule
