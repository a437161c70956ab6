#include "Tessaly/Clean/KeepRule.h"

#include <algorithm>
#include <any>
#include <string_view>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/NoFollow.h"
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

namespace {

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names a copy's name would have without its mark (lower case in the user's locale): " copy",
// " copy N", " (N)", "-N", " N" and "_copy" before the extension, "copy of " before the name.
std::vector<std::string> withoutCopyMark(const std::string& lowered) {
    const std::size_t dot = lowered.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? lowered.substr(0, dot) : lowered;
    const std::string extension = hasExtension ? lowered.substr(dot) : "";
    std::vector<std::string> out;
    auto add = [&](std::size_t stemLength) {
        if (stemLength > 0) out.push_back(stem.substr(0, stemLength) + extension);
    };
    auto endsWith = [&](std::string_view tail) {
        return stem.size() > tail.size() && stem.compare(stem.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(" copy")) add(stem.size() - 5);
    if (endsWith("_copy")) add(stem.size() - 5);
    // A number after " copy ", " ", "-" or inside " (...)".
    std::size_t digits = stem.size();
    while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
    if (digits < stem.size() && digits > 0) {
        const std::string_view head(stem.data(), digits);
        if (head.ends_with(" copy ")) add(digits - 6);
        if (head.back() == ' ' || head.back() == '-') add(digits - 1);
    }
    if (stem.size() > 3 && stem.back() == ')') {
        const std::size_t open = stem.rfind(" (");
        if (open != std::string::npos &&
            isDigits(std::string_view(stem).substr(open + 2, stem.size() - open - 3)))
            add(open);
    }
    if (lowered.rfind("copy of ", 0) == 0 && lowered.size() > 8) out.push_back(lowered.substr(8));
    return out;
}

std::string nameOf(const FileInformation& member) {
    const std::string path = member.url.path();
    return std::string(platform::lastComponent(platform::withoutTrailingSlash(path)));
}

// What the keep rule weighs of one member.
struct KeepFacts {
    std::shared_ptr<FileInformation> member;
    std::uint64_t pixels = 0;
    std::size_t depth = 0;
    bool copyMark = false;
    std::optional<std::int64_t> born;
    std::int64_t modified = 0;
    std::string path;
};

// True when `a` is kept rather than `b`.
bool keptBefore(const KeepFacts& a, const KeepFacts& b) {
    if (a.pixels != b.pixels) return a.pixels > b.pixels;
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.copyMark != b.copyMark) return !a.copyMark;
    // Pictures of as many pixels: the larger file is the one less recompressed.
    if (a.member->size != b.member->size) return a.member->size > b.member->size;
    if (a.born && b.born && *a.born != *b.born) return *a.born < *b.born;
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.path < b.path;
}

}  // namespace

std::shared_ptr<FileInformation> bestCopy(const Members& members) {
    std::vector<KeepFacts> facts;
    for (const auto& member : members)
        if (member) facts.emplace_back().member = member;
    if (facts.empty()) return nullptr;
    // Similar pictures: the original rather than a reduced copy or a thumbnail, by pixels first.
    const bool pictures = std::any_cast<SimilarNodePtr>(&facts.front().member->attachInformation);
    std::vector<std::string> names;
    for (const auto& f : facts) names.push_back(platform::text::lowercasedInUserLocale(nameOf(*f.member)));
    for (std::size_t i = 0; i < facts.size(); ++i) {
        KeepFacts& f = facts[i];
        f.path = f.member->url.path();
        // The copy nearest the top of its tree, not the one in "Old/" or "Backup/".
        f.depth = components(f.path);
        if (pictures) f.pixels = platform::imagePixelCount(f.path);
        // "report copy.pdf" beside "report.pdf": the one without the mark is the original.
        for (const std::string& base : withoutCopyMark(names[i]))
            for (std::size_t j = 0; j < names.size() && !f.copyMark; ++j)
                f.copyMark = j != i && names[j] == base;
        auto status = platform::statNoFollow(f.path);
        if (status && status->hasBirthTime) f.born = status->born.sinceEpochNanos();
        f.modified = f.member->scanRecord.recorded
                         ? f.member->scanRecord.modifiedNanos
                         : (status ? status->modified.sinceEpochNanos() : 0);
    }
    const auto best = std::min_element(facts.begin(), facts.end(), keptBefore);
    return best->member;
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
