#include "Tessaly/Clean/KeepRule.h"

#include <algorithm>
#include <any>

#include "Platform/Base/PathParts.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Duplicate/DuplicateDetail.h"
#include "Tessaly/Scan/OriginalCopy.h"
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
    Members present;
    for (const auto& member : members)
        if (member) present.push_back(member);
    if (present.empty()) return nullptr;
    // Similar pictures: the original rather than a reduced copy or a thumbnail, by pixels first.
    const bool pictures = std::any_cast<SimilarNodePtr>(&present.front()->attachInformation);
    auto candidate = [&](std::size_t i) {
        const FileInformation& member = *present[i];
        original_copy::Candidate c;
        c.path = member.url.path();
        c.size = member.size;
        c.pairCopy = std::any_cast<duplicate_detail::PairCopy>(&member.attachInformation);
        if (member.scanRecord.recorded) c.modified = member.scanRecord.modifiedNanos;
        return c;
    };
    return present[original_copy::originalOf(present.size(), candidate, pictures)];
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

void nameFailedMembersByPath(CategoryInformation& groups) {
    const Int failedStates[] = {rawValue(DeleteStatus::Deleteing), rawValue(DeleteStatus::DeleteError)};
    for (const auto& group : groups.childrens) {
        if (!group) continue;
        // The folder every member lies in: the longest common run of whole components.
        std::optional<std::string> shared;
        for (const auto& member : group->childrens) {
            if (!member) continue;
            const std::string path = member->url.path();
            const std::string folder(platform::parentFolder(platform::withoutTrailingSlash(path)));
            if (!shared) {
                shared = folder;
                continue;
            }
            while (!shared->empty() && *shared != "/" && folder != *shared &&
                   folder.rfind(*shared + "/", 0) != 0)
                *shared = std::string(platform::parentFolder(*shared));
        }
        if (!shared) continue;
        const std::string prefix = *shared == "/" ? "/" : *shared + "/";
        for (const auto& member : group->childrens) {
            if (!member || std::find(std::begin(failedStates), std::end(failedStates),
                                     member->deleteStatus) == std::end(failedStates))
                continue;
            const std::string url = member->url.path();
            const std::string path(platform::withoutTrailingSlash(url));
            const std::string quoted = quotedName(*member);
            if (member->deleteErrorDesc.rfind(quoted, 0) != 0 || path.rfind(prefix, 0) != 0) continue;
            std::string desc = member->deleteErrorDesc.str();
            desc.replace(0, quoted.size(), "\u201c" + path.substr(prefix.size()) + "\u201d");
            member->deleteErrorDesc = desc;
        }
    }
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
