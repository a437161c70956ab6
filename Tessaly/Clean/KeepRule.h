#pragma once
// What a clean always keeps, decided in one place for the cleans, their dry runs and the
// application's check boxes.
//
// Groups of copies: the best copy is the one "select all" leaves unticked, the original as
// Tessaly/Scan/OriginalCopy.h tells it (of similar pictures the one of the most pixels first;
// then the fewest path components, a name without a copy mark, the oldest); ticked members go only
// while an unticked member is still there as the scan saw it (for duplicates, still with the
// group's content), so a clean never takes the last copy.
//
// Disk usage: the measured folder, a home folder, the folder of the homes, a folder holding the
// login user's home and the root are never removed; a checked measured folder stands for what
// lies inside it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Model/Common.h"

namespace platform {
struct ListedEntry;
using FolderListing = std::vector<ListedEntry>;
}  // namespace platform

namespace tessaly::keep_rule {

using Members = std::vector<std::shared_ptr<FileInformation>>;

// The member a group keeps, its best copy (null for a group without members). A group of
// similar pictures (members carrying their image node) reads each member's pixel count from
// its header.
std::shared_ptr<FileInformation> keptMember(const FileInformation& group);
// The best copy among some members of one group (null when there are none).
std::shared_ptr<FileInformation> bestCopy(const Members& members);
std::shared_ptr<FileInformation> firstInPathOrder(const Members& members);

// "Select all" over groups of copies: every member of every group but its kept one is ticked,
// the kept one and everything below it unticked, the boxes above settled.
void tickAllButKept(CategoryInformation& groups);

// nullopt when a member of the group not in `leaving` is still present as the scan recorded
// it, and for a duplicate group still holds the group's content (read again when its record
// moved); otherwise why the leaving members stay.
std::optional<std::string> noKeptCopy(const FileInformation& group, const Members& leaving,
                                      CleanServiceType type);

// What the scan listed of a duplicate folder member, entry by entry (null for other entries).
const std::shared_ptr<const platform::FolderListing>* folderListingOf(const FileInformation& member);

// For a duplicate folder group: why `member` may not go (its content read again is not the
// group's any more, or it holds other entries than the scan listed); nullopt when it may. Other groups and files: always nullopt, their record
// is checked where they are removed.
std::optional<std::string> changedCopy(const FileInformation& group, const FileInformation& member,
                                       CleanServiceType type);

// The reasons of failed members of groups of copies ("“big.bin” changed since the scan") name
// each by its path below the folder its group's members share ("“Old/big.bin” ..."): several
// members may have the one last component.
void nameFailedMembersByPath(CategoryInformation& groups);

// Why a disk-usage entry is never removed (the root, the folder of the homes, a home folder or
// a folder holding the login user's home), or nullopt.
std::optional<std::string> neverRemoved(const FileInformation& entry);

}  // namespace tessaly::keep_rule
