#pragma once
// Removal of the privacy traces the user ticked, one cleaner per privacy category, and the
// pruning they share. Cleaners run on the caller's thread, remove each trace straight from its
// store (never through the privileged helper) and return the outcome with the rows that failed.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Tessaly/Model/Common.h"

namespace tessaly {

class PrivacyCleanService {
  public:
    PrivacyCleanService() = default;

    enum class PrivacyDeleteEnum : Int { Success = 0, Fail = 1 };
    static std::optional<PrivacyDeleteEnum> PrivacyDeleteEnumFromRawValue(Int raw);
    static constexpr Int rawValue(PrivacyDeleteEnum e) { return static_cast<Int>(e); }

    // The outcome and the records whose removal failed, in the order they failed.
    using CleanResult = std::pair<PrivacyDeleteEnum, std::vector<std::shared_ptr<FileInformation>>>;

    // Removes the ticked Safari traces: visits from the history database, entries of the
    // download list (rewritten once per ticked row), the store files and local-storage entries.
    // Marks the kind items and rows it worked on, then prunes with sortCategory.
    static CleanResult cleanSafari(const std::shared_ptr<CategoryInformation>& category);
    // Removes the ticked Chrome traces from the databases the scan read them from (each kind
    // item's url), and the ticked downloaded files and local-storage entries.
    static CleanResult cleanChrome(const std::shared_ptr<CategoryInformation>& category);
    // Removes the ticked Firefox traces from the stores the scan read them from: database rows,
    // elements of logins.json (rewritten atomically when one went), downloaded files and site
    // storage.
    static CleanResult cleanFirefox(const std::shared_ptr<CategoryInformation>& category);

    // Takes the ticked recent folders out of Finder's preferences and the ticked entries out of
    // their shared file lists (each list read and replaced once per ticked row), then restarts
    // Finder and the shared-file-list service, each at most once and only after a rewrite.
    static CleanResult cleanRecentItem(
        const std::shared_ptr<CategoryInformation>& recentItemCategory);
    // Resets each ticked permission with tccutil, for the identifier of the bundle on disk.
    static CleanResult cleanApplicationPermission(
        const std::shared_ptr<CategoryInformation>& applicationCategory);

    // After a clean: drops the rows marked DeleteSuccess from the group items whose own state is
    // not 0, then the emptied group items that stand for a list (removeCategory), renumbers
    // those, and unticks and renumbers every row under its group item. Statuses and sizes stay.
    static void sortCategory(const std::shared_ptr<CategoryInformation>& category);
};

}  // namespace tessaly
